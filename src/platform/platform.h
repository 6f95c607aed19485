// The operating-system layer. Every facility that the program needs from the
// desktop it runs on is an interface here, with Default() for this machine and
// an in-memory double for tests; owners take the interface as an argument.
// Nothing outside src/platform includes an operating-system header other than
// those for sockets and files.
#pragma once
