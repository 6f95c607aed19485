// The program's entry: ombix-app.exe and its command-line twin
// ombix-app-cli.exe are this one program under two names.
#include <cstdio>
#include <cstring>

#include "ombix/version.h"

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "version") == 0 || std::strcmp(argv[1], "--version") == 0 ||
                   std::strcmp(argv[1], "-v") == 0)) {
    std::printf("%s\n", ombix::kVersion);
    return 0;
  }
  std::fprintf(stderr, "ombix-app %s: the helper's start-up is not built yet\n", ombix::kVersion);
  std::printf("%s\n", ombix::kVersion);
  return 0;
}
