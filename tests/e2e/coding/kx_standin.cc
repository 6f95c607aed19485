// A stand-in for the agent "kx.exe" of the kx component: it only has to be
// there and start; it prints its arguments.
#include <iostream>

int main(int argc, char** argv) {
  std::cout << "kx";
  for (int i = 1; i < argc; ++i) std::cout << ' ' << argv[i];
  std::cout << '\n';
  return 0;
}
