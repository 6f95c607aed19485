// The program's entry: ombix-app.exe and its command-line twin
// ombix-app-cli.exe are this one program under two names.
#include <iostream>
#include <string>
#include <vector>

#include "cmd/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return ombix::cmd::exitStatus(ombix::cmd::run(args), std::cerr);
}
