// The listener cannot run here (it needs AutoCAD): these tests read it with
// the lint and hold it to the contract that the bridge relies on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "autocad/bridge.h"
#include "autocad/lisp_lint_testutil.h"
#include "autocad/listener.h"
#include "base/files.h"

namespace ombix::autocad {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace json = base::json;

std::string sourceFile() {
  auto text = base::ReadFile(std::string(OMBIX_SOURCE_DIR) + "/src/autocad/ombix_arvel.lsp");
  EXPECT_TRUE(text.has_value());
  return text.has_value() ? *text : std::string();
}

// The quoted list that (setq NAME '(...)) gives at the top of the file.
const lint::Node* quotedList(const lint::Program& p, std::string_view name) {
  for (const lint::Node& f : p.forms)
    if (f.kind == lint::Node::kList && f.items.size() == 3 && f.items[0].text == "setq" && f.items[1].text == name &&
        f.items[2].kind == lint::Node::kQuote)
      return &f.items[2].items[0];
  return nullptr;
}

TEST(Listener, EmbeddedBytesAreTheSourceFile) { EXPECT_EQ(listenerSource, sourceFile()); }

TEST(Listener, PassesTheLintWithItsCommandsAndVersion) {
  lint::Program p = lint::Lint(listenerSource);
  EXPECT_THAT(p.problems, IsEmpty());
  for (const char* command : {"c:arvel", "c:ombix", "c:arvelq", "c:arvelquantities"}) {
    ASSERT_TRUE(p.defuns.contains(command)) << command;
    EXPECT_EQ(p.defuns.at(command), 0) << command;
  }
  EXPECT_THAT(listenerSource, HasSubstr("(setq *oa-version* \"0.9.0\")"));
}

// Probe for the capabilities that the bridge announces for this listener.
class Probe : public Bridge {
 public:
  using Bridge::capabilities;
};

// The tools the listener dispatches are exactly those the bridge announces as
// supported (with every newer tool on alive.txt's third line), each handled
// by a function of no arguments; the ones it runs in an UNDO group are the
// bridge's undoable tools.
TEST(Listener, RunsTheToolsTheBridgeAnnounces) {
  auto dir = base::MakeTempDir("listener-tools");
  ASSERT_TRUE(dir);
  ASSERT_TRUE(base::WritePrivate(*dir + "/alive.txt",
                              "2461036.5\nR24.3\ntakeoff classify create_column create_beam create_footing\n0.9.0\n"));
  Probe b;
  b.IPCDir = *dir;
  std::set<std::string> announced;
  const json::Value caps = b.capabilities();
  for (auto it = caps.begin(); it != caps.end(); ++it)
    if (it->value("supported", false)) announced.insert(it.key());
  EXPECT_EQ(announced.size(), 23u);

  lint::Program p = lint::Lint(listenerSource);
  const lint::Node* tools = quotedList(p, "*oa-tools*");
  ASSERT_NE(tools, nullptr);
  std::set<std::string> dispatched;
  for (const lint::Node& pair : tools->items) {
    ASSERT_EQ(pair.items.size(), 3u);
    EXPECT_EQ(pair.items[1].text, ".");
    dispatched.insert(pair.items[0].text);
    auto d = p.defuns.find(pair.items[2].text);
    ASSERT_NE(d, p.defuns.end()) << pair.items[2].text;
    EXPECT_EQ(d->second, 0) << pair.items[2].text;
  }
  EXPECT_EQ(dispatched, announced);

  const lint::Node* changing = quotedList(p, "*oa-changing*");
  ASSERT_NE(changing, nullptr);
  std::set<std::string> grouped;
  for (const lint::Node& t : changing->items) grouped.insert(t.text);
  EXPECT_EQ(grouped, std::set<std::string>(undoableTools.begin(), undoableTools.end()));
  std::filesystem::remove_all(*dir);
}

// Small files that each break one rule: the lint must say so.
TEST(Lint, FindsWhatWouldBreakInAutoCAD) {
  const std::string commands = "(defun c:ARVEL () (princ))\n";
  struct Case {
    const char* name;
    std::string source;
    const char* problem;
  } cases[] = {
      {"unclosed form", commands + "(defun f (a) (princ a)\n", "a form that is never closed"},
      {"extra parenthesis", commands + "(princ))\n", "a closing parenthesis without its opening one"},
      {"unended string", commands + "(princ \"a)\n", "a string that does not end"},
      {"unended block comment", commands + ";| note\n(princ)\n", "a block comment that does not end"},
      {"byte above ASCII", commands + "(princ \"caf\xc3\xa9\")\n", "line 2: byte 0xc3 is not ASCII"},
      {"unknown function", commands + "(defun f (a) (strcatt a \"x\"))\n", "line 2: unknown function strcatt"},
      {"unknown function in a quoted lambda", commands + "(mapcar '(lambda (x) (frob x)) nil)\n",
       "unknown function frob"},
      {"unknown function applied", commands + "(vl-catch-all-apply 'nosuch nil)\n", "unknown function nosuch"},
      {"wrong arity", commands + "(defun f (a b / c) (list a b))\n(f 1)\n", "line 3: f takes 2 argument(s), not 1"},
      {"wrong arity applied", commands + "(defun f (a) a)\n(vl-catch-all-apply 'f (list 1 2))\n",
       "f takes 1 argument(s), not 2"},
      {"ActiveX call", commands + "(vl-load-com)\n(vlax-get-acad-object)\n", "ActiveX function vlax-get-acad-object"},
      {"ActiveX reactor", commands + "(vlr-command-reactor nil nil)\n", "ActiveX function vlr-command-reactor"},
  };
  for (const Case& c : cases) {
    lint::Program p = lint::Lint(c.source);
    EXPECT_THAT(p.problems, ::testing::Contains(HasSubstr(c.problem))) << c.name;
  }
}

// What the lint must let through: parameters and locals called as functions,
// cond clauses, foreach variables, strings and comments holding parentheses.
TEST(Lint, AcceptsPlainAutoLISP) {
  lint::Program p = lint::Lint(
      ";| a block ( comment |;\n"
      "(defun apply2 (f x / g) (setq g f) (g x) (f x))\n"
      "(defun c:ARVEL (/ n) ; a comment )\n"
      "  (foreach s '(\"a\" \"b)\") (princ s))\n"
      "  (cond ((= 1 2) (princ \"\\\"(\")) (T (apply2 'princ 1)))\n"
      "  (setq n '((0 . \"LINE\") (8 . \"0\")))\n"
      "  ((lambda (q) (princ q)) 1)\n"
      "  (princ))\n");
  EXPECT_THAT(p.problems, IsEmpty());
  EXPECT_EQ(p.defuns.at("apply2"), 2);
}

}  // namespace
}  // namespace ombix::autocad
