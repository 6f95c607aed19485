#include "base/rawjson.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/json.h"
#include "base/rawjson_reference_testutil.h"

namespace ombix::base::json {
namespace {

namespace ref = ombix::reference;

TEST(RawJSON, CompactKeepsTextsWhole) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"{\n  \"v\": 1,\r\n\t\"id\" : \"a b\"\n}\n", R"({"v":1,"id":"a b"})"},
      {R"({"s":"  \" {x}\n\\"  ,  "t" : [ 1 , 2 ] })", R"({"s":"  \" {x}\n\\","t":[1,2]})"},
      {R"({"s":"\\\\" , "u":"\u0020 "})", R"({"s":"\\\\","u":"\u0020 "})"},
      {"{\"p\":\"دیوار  اصلی\" }", "{\"p\":\"دیوار  اصلی\"}"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compact(c.in), c.out) << c.in;
    if (!c.in.empty()) {
      EXPECT_EQ(Parse(Compact(c.in)).value(), Parse(c.in).value());
    }
  }
  // With the writer's escapes the text can stand in an HTML page or a
  // JavaScript line; an escape already written stays as it is.
  EXPECT_EQ(Compact("[ \"<a> & \xE2\x80\xA8\xE2\x80\xA9\" , \"\\u003c\" ]", {.WriterEscapes = true}),
            R"(["\u003ca\u003e \u0026 \u2028\u2029","\u003c"])");
}

// The texts of the fuzz corpora, each line of them, and some that reach the
// corners the corpora do not (escaped and case-varied names, repeats, bytes
// that are not UTF-8, separators).
std::vector<std::string> corpusTexts() {
  std::vector<std::string> out = {
      R"( { "Request" : {"a": [1, "}"], "b":"\"]"} , "id":"x", "request":  [ 1 ,2 ] ,"\u0072eq":3} )",
      R"({"a":1,"A":2,"\u0041":3,"a\"b":true,"\\":null,"x":-1.5e+3 , "y" : [ ] })",
      "{\"s\":\"\xff\xfe<&>\xE2\x80\xA8\",\"t\":[\"\xc3\",{\"u\":\"\xE2\x80\xA9\"}]}",
      " [ {\"a\" : [1, 2]} ,\"x,]\\\"y\" , 3.50 ,null, true,false ,[[{}]] ]\n",
      "[1,]", "[1] 2", "{\"a\":}", "truex", "123abc", "\"open", "{\"a\":[1,{\"b\":\"]\"", "-", "nul",
  };
  const std::filesystem::path root = OMBIX_SOURCE_DIR;
  for (const auto& dir : {root / "fuzz/corpus", root / "src/protocol/testdata"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      std::string all = ss.str();
      out.push_back(all);
      std::istringstream lines(all);
      for (std::string line; std::getline(lines, line);) out.push_back(line);
    }
  }
  return out;
}

// Adds the value texts nested in a valid text, so that members and elements
// are compared at every depth.
void addNested(std::string_view text, std::vector<std::string>& out) {
  auto v = Parse(text);
  if (!v) return;
  if (v->is_object()) {
    for (auto it = v->begin(); it != v->end(); ++it)
      if (auto m = ref::link::RawMember(text, it.key())) {
        out.emplace_back(*m);
        addNested(*m, out);
      }
  } else if (auto elems = ref::link::RawElements(text)) {
    for (auto e : *elems) {
      out.emplace_back(e);
      addNested(e, out);
    }
  }
}

// The same bytes of the same text: views are compared by where they point.
bool sameView(std::optional<std::string_view> a, std::optional<std::string_view> b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->data() == b->data() && a->size() == b->size());
}

bool sameViews(const std::optional<std::vector<std::string_view>>& a,
               const std::optional<std::vector<std::string_view>>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->size() != b->size()) return false;
  for (std::size_t i = 0; i < a->size(); ++i)
    if (!sameView((*a)[i], (*b)[i])) return false;
  return true;
}

TEST(RawJSON, AgreesWithEachEarlierScannerOnWhatItAccepted) {
  std::vector<std::string> texts = corpusTexts();
  for (std::size_t i = 0, n = texts.size(); i < n; ++i) addNested(texts[i], texts);
  std::map<std::string, int> compared;
  for (const std::string& t : texts) {
    // Any text: where a value ends, the plain compact form, the checked split.
    for (std::size_t i = 0; i <= t.size(); ++i)
      ASSERT_EQ(ValueEnd(t, i), ref::protocol::valueEnd(t, i)) << "at " << i << " of " << t;
    compared["valueEnd"]++;
    ASSERT_EQ(Compact(t), ref::hub::compactJSON(t)) << t;
    compared["compactJSON"]++;
    ASSERT_TRUE(sameViews(SplitArray(t), ref::app::SplitArray(t))) << t;
    compared["SplitArray"]++;

    // Valid JSON only.
    auto v = Parse(t);
    if (!v) continue;
    ASSERT_EQ(Compact(t, {.WriterEscapes = true}), ref::mcp::CompactRaw(t)) << t;
    compared["CompactRaw"]++;
    ASSERT_TRUE(sameViews(RawElements(t), ref::link::RawElements(t))) << t;
    if (v->is_array()) compared["RawElements"]++;
    std::vector<std::string> names = {"absent", ""};
    if (v->is_object()) {
      for (auto it = v->begin(); it != v->end(); ++it) {
        names.push_back(it.key());
        std::string upper = it.key();
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        names.push_back(upper);
      }
    }
    for (const auto& name : names) {
      auto got = RawMember(t, name);
      ASSERT_TRUE(sameView(got, ref::mcp::RawMember(t, name))) << name << " in " << t;
      ASSERT_TRUE(sameView(got, ref::link::RawMember(t, name))) << name << " in " << t;
      if (got) compared["RawMember"]++;
    }
  }
  // Every scanner met texts it accepted, members and elements found.
  for (const char* kind : {"valueEnd", "compactJSON", "SplitArray", "CompactRaw", "RawElements", "RawMember"})
    EXPECT_GT(compared[kind], 20) << kind;
}

}  // namespace
}  // namespace ombix::base::json
