// A lint for the AutoLISP that the program carries, for the tests: AutoCAD
// cannot run here, so the listener is read as forms and checked for what
// would break it inside AutoCAD (bytes outside ASCII, unbalanced forms,
// unknown functions, ActiveX functions, wrong argument counts).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ombix::autocad::lint {

// One form as read: a list, an atom (symbol or number), a string, or a
// quoted form (its one child).
struct Node {
  enum Kind { kList, kAtom, kString, kQuote } kind = kAtom;
  std::string text;  // atoms lower-cased (AutoLISP symbols ignore case); strings as written
  std::vector<Node> items;
  int line = 0;
};

struct Program {
  std::vector<Node> forms;
  std::map<std::string, int> defuns;  // lower-cased name -> number of parameters
  std::vector<std::string> problems;  // "line N: ..." texts; empty when the file passes
};

// Reads and checks source. A problem of reading (a byte at or above 0x80, an
// unbalanced form, an unclosed string or comment) ends the check.
Program Lint(std::string_view source);

// The AutoLISP functions that the lint lets the file call.
bool Builtin(std::string_view name);

}  // namespace ombix::autocad::lint
