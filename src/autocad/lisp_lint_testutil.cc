/*
 * Checks AutoLISP source without running it and collects the problems as text with line numbers.
 * Lint rejects non-ASCII bytes, Reader turns the source into a tree of nodes, collect records each
 * defun with its parameter count, and Checker walks the tree looking for unknown functions, wrong
 * argument counts, ActiveX calls and malformed forms. Collecting is finished before checking
 * starts, so a function may be called above its definition. A bad byte or a reading problem ends
 * the run at once, while Checker records a fault and carries on.
 */
#include "autocad/lisp_lint_testutil.h"

#include <algorithm>
#include <cctype>
#include <fmt/format.h>
#include <set>

namespace ombix::autocad::lint {
namespace {

// Plain AutoLISP that AutoCAD for Windows and for Mac both have; nothing of
// ActiveX (vla-, vlax-, vlr-).
const std::set<std::string_view> kBuiltins = {
    "*", "+", "-", "/", "/=", "1+", "1-", "<", "<=", "=", ">", ">=", "abs", "acad_strlsort", "and",
    "angle", "append", "apply", "ascii", "assoc", "atan", "atof", "atoi", "atom", "boundp", "caar",
    "cadar", "caddr", "cadddr", "cadr", "car", "cdar", "cddr", "cdr", "chr", "close", "command",
    "cond", "cons", "cos", "defun", "distance", "entdel", "entget", "entlast", "entmake", "entmod",
    "entnext", "entupd", "eq", "equal", "exit", "expt", "findfile", "fix", "float", "foreach",
    "function", "getenv", "getvar", "handent", "if", "itoa", "lambda", "last", "length", "list",
    "listp", "logand", "mapcar", "max", "member", "min", "minusp", "not", "nth", "null", "numberp",
    "open", "or", "polar", "princ", "prin1", "progn", "quote", "read", "read-line", "rem", "repeat",
    "reverse", "rtos", "setq", "setvar", "sin", "sqrt", "ssadd", "ssget", "sslength", "ssname",
    "strcase", "strcat", "strlen", "subst", "substr", "tblsearch", "terpri", "type", "vl-catch-all-apply",
    "vl-catch-all-error-message", "vl-catch-all-error-p", "vl-consp", "vl-directory-files",
    "vl-file-delete", "vl-file-directory-p", "vl-file-rename", "vl-file-size", "vl-filename-base",
    "vl-filename-directory", "vl-mkdir", "vl-prin1-to-string", "vl-remove", "vl-remove-if",
    "vl-remove-if-not", "vl-some", "vl-string-left-trim", "vl-string-right-trim", "vl-string-search",
    "vl-string-subst", "vl-string-translate", "vl-string-trim", "wcmatch", "while", "write-line",
    "zerop",
};

// Functions whose first argument, when quoted, names a function that they
// call.
const std::set<std::string_view> kAppliers = {"apply",     "mapcar",           "vl-catch-all-apply",
                                              "vl-some",   "vl-remove-if",     "vl-remove-if-not"};

// The plain vl- prefix is not ActiveX: vl-remove passes this test, a vla- name does not.
bool activeX(std::string_view name) {
  return name.starts_with("vla-") || name.starts_with("vlax-") || name.starts_with("vlr-");
}

// The lambda takes unsigned char because tolower is undefined for negative values.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// A recursive reader over src, where pos only moves forward and line follows the newlines passed.
// When skip or form returns false the fault is already recorded, so callers just return. problems
// refers to the caller's vector, which must outlive the reader.
struct Reader {
  std::string_view src;
  std::size_t pos = 0;
  int line = 1;
  std::vector<std::string>& problems;

  void fault(int at, const std::string& what) { problems.push_back(fmt::format("line {}: {}", at, what)); }

  // Skips blanks and comments; false when a block comment does not end.
  bool skip() {
    // Reaching the end of the source is not a fault here; callers compare pos with the size
    // themselves.
    while (pos < src.size()) {
      char c = src[pos];
      if (c == '\n') {
        ++line, ++pos;
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        ++pos;
      } else if (c == ';' && pos + 1 < src.size() && src[pos + 1] == '|') {
        int start = line;
        // The search starts behind the opening mark, so its bar cannot serve as the closing one:
        // ";|;" is still open.
        std::size_t end = src.find("|;", pos + 2);
        if (end == std::string_view::npos) {
          fault(start, "a block comment that does not end");
          return false;
        }
        // pos jumps over the whole comment, so its newlines have to be added here or later line
        // numbers would be too low.
        line += static_cast<int>(std::count(src.begin() + pos, src.begin() + end, '\n'));
        pos = end + 2;
      } else if (c == ';') {
        while (pos < src.size() && src[pos] != '\n') ++pos;
      } else {
        break;
      }
    }
    return true;
  }

  // Reads one form at pos; false on a reading problem.
  bool form(Node& out) {
    if (!skip()) return false;
    if (pos >= src.size()) {
      fault(line, "the file ends inside a form");
      return false;
    }
    // Set after skip, so it is the line where the form starts, and an unclosed list is reported
    // there instead of at the end of the file.
    out.line = line;
    char c = src[pos];
    if (c == '(') {
      out.kind = Node::kList;
      ++pos;
      for (;;) {
        if (!skip()) return false;
        if (pos >= src.size()) {
          fault(out.line, "a form that is never closed");
          return false;
        }
        if (src[pos] == ')') {
          ++pos;
          return true;
        }
        Node item;
        if (!form(item)) return false;
        out.items.push_back(std::move(item));
      }
    }
    if (c == ')') {
      fault(line, "a closing parenthesis without its opening one");
      return false;
    }
    if (c == '\'') {
      ++pos;
      out.kind = Node::kQuote;
      // A quote node has exactly one item, and Checker reads items[0] without a size check on the
      // strength of that.
      out.items.emplace_back();
      return form(out.items.back());
    }
    if (c == '"') {
      out.kind = Node::kString;
      ++pos;
      while (pos < src.size() && src[pos] != '"') {
        // Copies the backslash and lets the code below copy the next character, so an escaped
        // quote does not end the string. The escape stays undecoded in text.
        if (src[pos] == '\\' && pos + 1 < src.size()) out.text += src[pos++];
        if (src[pos] == '\n') ++line;
        out.text += src[pos++];
      }
      if (pos >= src.size()) {
        fault(out.line, "a string that does not end");
        return false;
      }
      ++pos;
      return true;
    }
    // Whatever is left is an atom, numbers included. The first character cannot be a delimiter at
    // this point, so the loop takes at least one and the reader always advances.
    out.kind = Node::kAtom;
    while (pos < src.size()) {
      char a = src[pos];
      if (std::isspace(static_cast<unsigned char>(a)) || a == '(' || a == ')' || a == '\'' || a == '"' || a == ';')
        break;
      out.text += a;
      ++pos;
    }
    // Symbols ignore case in AutoLISP, and the name tables are in lower case. Strings keep their
    // case.
    out.text = lower(out.text);
    return true;
  }
};

bool isAtom(const Node& n, std::string_view text) { return n.kind == Node::kAtom && n.text == text; }

// Walks the forms with the set of names visible at each point. A scope is extended by copying, so
// inner names do not leak into the code that follows.
struct Checker {
  Program& prog;

  void fault(const Node& at, const std::string& what) {
    prog.problems.push_back(fmt::format("line {}: {}", at.line, what));
  }

  // The names that a parameter list (params / locals) brings into scope.
  static std::set<std::string> names(const Node& list, std::set<std::string> scope) {
    // The slash only divides parameters from locals, and both may be used in the body: (a / b)
    // adds a and b.
    for (const Node& n : list.items)
      if (n.kind == Node::kAtom && n.text != "/") scope.insert(n.text);
    return scope;
  }

  // from skips the parts that are not evaluated: 1 for the head of a call, 2 for a lambda, 3 for
  // defun and foreach, 0 for a cond clause.
  void body(const Node& form, std::size_t from, const std::set<std::string>& scope) {
    for (std::size_t i = from; i < form.items.size(); ++i) eval(form.items[i], scope);
  }

  void lambda(const Node& form, const std::set<std::string>& scope) {
    if (form.items.size() < 2 || form.items[1].kind != Node::kList) return fault(form, "a lambda without parameters");
    body(form, 2, names(form.items[1], scope));
  }

  static bool isLambda(const Node& n) { return n.kind == Node::kList && !n.items.empty() && isAtom(n.items[0], "lambda"); }

  // A function named by a quoted symbol, as apply and mapcar take it.
  void named(const Node& sym, const Node& at, int args) {
    if (activeX(sym.text)) return fault(at, "ActiveX function " + sym.text);
    auto d = prog.defuns.find(sym.text);
    if (d != prog.defuns.end()) {
      // args is -1 when the count cannot be told from the source; then only the existence of the
      // function is checked.
      if (args >= 0 && d->second != args)
        fault(at, fmt::format("{} takes {} argument(s), not {}", sym.text, d->second, args));
      return;
    }
    if (!Builtin(sym.text)) fault(at, "unknown function " + sym.text);
  }

  void call(const Node& form, const std::string& head, const std::set<std::string>& scope) {
    int args = static_cast<int>(form.items.size()) - 1;
    if (activeX(head)) {
      fault(form, "ActiveX function " + head);
    } else if (auto d = prog.defuns.find(head); d != prog.defuns.end()) {
      // Only functions defined in the source have a known count. Builtins and names in scope,
      // which may hold a function, pass with any number of arguments.
      if (d->second != args) fault(form, fmt::format("{} takes {} argument(s), not {}", head, d->second, args));
    } else if (!scope.contains(head) && !Builtin(head)) {
      fault(form, "unknown function " + head);
    }
    if (kAppliers.contains(head) && args >= 1 && form.items[1].kind == Node::kQuote &&
        form.items[1].items[0].kind == Node::kAtom) {
      // (vl-catch-all-apply 'f (list a b)) and (apply 'f nil) show how many
      // arguments f gets; mapcar gives one per list.
      int n = -1;
      // (mapcar 'f xs ys) has 3 arguments, so f gets 2. In (apply 'f (list a b)) the list form has
      // 3 items, so f gets 2 again. If the list is a variable, n stays -1.
      if (head == "mapcar" || head.starts_with("vl-some") || head.starts_with("vl-remove")) n = args - 1;
      else if (args == 2 && isAtom(form.items[2], "nil")) n = 0;
      else if (args == 2 && form.items[2].kind == Node::kList && !form.items[2].items.empty() &&
               isAtom(form.items[2].items[0], "list"))
        n = static_cast<int>(form.items[2].items.size()) - 1;
      named(form.items[1].items[0], form, n);
    }
    // Runs after a fault as well, so problems inside the arguments are still found.
    body(form, 1, scope);
  }

  void eval(const Node& n, const std::set<std::string>& scope) {
    // Quoted data is not code and is left alone, except for a quoted lambda, which is checked like
    // a plain one.
    if (n.kind == Node::kQuote) {
      if (isLambda(n.items[0])) lambda(n.items[0], scope);
      return;
    }
    if (n.kind != Node::kList || n.items.empty()) return;
    const Node& head = n.items[0];
    if (head.kind == Node::kList) {
      if (isLambda(head)) {
        // In ((lambda (x) ...) 1) the lambda's body and the arguments are checked separately,
        // because the arguments do not see x.
        lambda(head, scope);
        return body(n, 1, scope);
      }
      return fault(n, "a call whose head is a list");
    }
    if (head.kind != Node::kAtom) return fault(n, "a call whose head is not a symbol");
    const std::string& h = head.text;
    if (h == "quote") return;
    if (h == "defun") {
      if (n.items.size() < 3 || n.items[2].kind != Node::kList) return fault(n, "a defun without parameters");
      return body(n, 3, names(n.items[2], scope));
    }
    if (h == "lambda") return lambda(n, scope);
    if (h == "function") {
      if (n.items.size() == 2 && isLambda(n.items[1])) lambda(n.items[1], scope);
      return;
    }
    if (h == "cond") {
      for (std::size_t i = 1; i < n.items.size(); ++i) {
        if (n.items[i].kind != Node::kList || n.items[i].items.empty()) {
          fault(n.items[i], "a cond clause that is not a list");
          continue;
        }
        // Starts at 0 because a clause begins with its test, not with a function name. Passed to
        // eval whole, ((= a 1) b) would be reported as a call whose head is a list.
        body(n.items[i], 0, scope);
      }
      return;
    }
    if (h == "setq") {
      // Takes symbol and value in pairs. (setq a 1 b) has 4 items: i = 1 finds its value, i = 3
      // finds none and is reported.
      for (std::size_t i = 1; i < n.items.size(); i += 2) {
        if (n.items[i].kind != Node::kAtom) fault(n.items[i], "setq of something that is not a symbol");
        if (i + 1 < n.items.size()) eval(n.items[i + 1], scope);
        else fault(n, "setq without a value");
      }
      return;
    }
    if (h == "foreach") {
      if (n.items.size() < 3 || n.items[1].kind != Node::kAtom) return fault(n, "foreach without a variable");
      // The list is evaluated before the loop variable exists, so it gets the outer scope.
      eval(n.items[2], scope);
      std::set<std::string> inner = scope;
      inner.insert(n.items[1].text);
      return body(n, 3, inner);
    }
    call(n, h, scope);
  }
};

// Descends into every item, so a defun nested in another form is found too. Parameters count up to
// the slash: (a b / c) gives 2.
void collect(const Node& n, Program& prog) {
  if (n.kind == Node::kList && n.items.size() >= 3 && isAtom(n.items[0], "defun") && n.items[1].kind == Node::kAtom &&
      n.items[2].kind == Node::kList) {
    int params = 0;
    for (const Node& p : n.items[2].items) {
      if (isAtom(p, "/")) break;
      ++params;
    }
    // emplace keeps the first count. A second definition is reported only when its count differs,
    // since calls could then match just one of them.
    auto [it, fresh] = prog.defuns.emplace(n.items[1].text, params);
    if (!fresh && it->second != params) prog.problems.push_back(fmt::format("line {}: {} defined twice", n.line, n.items[1].text));
  }
  for (const Node& c : n.items) collect(c, prog);
}

}  // namespace

// The match is exact, so the name must already be in lower case.
bool Builtin(std::string_view name) { return kBuiltins.contains(name); }

Program Lint(std::string_view source) {
  Program prog;
  int line = 1;
  // unsigned char matters here: where char is signed, a byte from 0x80 up would be negative and
  // slip through the comparison.
  for (unsigned char c : source) {
    if (c == '\n') ++line;
    if (c >= 0x80) {
      prog.problems.push_back(fmt::format("line {}: byte 0x{:02x} is not ASCII", line, c));
      return prog;
    }
  }
  Reader r{source, 0, 1, prog.problems};
  for (;;) {
    // Skipping before the end test keeps trailing blanks and comments from being taken for the
    // start of a form.
    if (!r.skip()) return prog;
    if (r.pos >= source.size()) break;
    Node n;
    // The forms read so far are returned, but collect and Checker do not run on them, as a partial
    // list of defuns would yield false unknown functions.
    if (!r.form(n)) return prog;
    prog.forms.push_back(std::move(n));
  }
  for (const Node& n : prog.forms) collect(n, prog);
  Checker check{prog};
  for (const Node& n : prog.forms) check.eval(n, {});
  return prog;
}

}  // namespace ombix::autocad::lint
