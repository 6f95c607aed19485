/*
 * Tests how FromJSON accepts and refuses documents, what the look-ups return, and whether the
 * embedded schema document keeps its own conventions. Most error cases take a fresh parsed copy of
 * the document, change one spot, write it back to text and load it again. The Document tests read
 * the tree directly: they compare it with a table of expected arguments, walk it for missing
 * bounds and descriptions, and check shapes shared between tools. Many look-ups go by position, so
 * the order of the tools in the document matters.
 */
#include "protocol/validator.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

namespace ombix::protocol {
namespace {

using base::json::Value;

Value J(std::string_view text) { return base::json::Parse(text).value(); }

// The environment variable takes precedence over the compiled-in source folder. The file is opened
// as binary because the caller compares bytes, and a file that cannot be opened yields an empty
// text.
std::string documentFile() {
  const char* env = std::getenv("OMBIX_SOURCE_DIR");
  std::ifstream in(std::string(env ? env : OMBIX_SOURCE_DIR) + "/src/protocol/protocol.schema.json",
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Parses anew on each call, so a test may change its copy without touching another's.
Value document() { return J(SchemaJSON()); }

// Gives "ok" on success, so a document accepted by mistake shows up as a readable mismatch with
// the expected error.
std::string errorOf(const Value& doc) {
  auto v = Validator::FromJSON(base::json::Write(doc));
  return v ? "ok" : v.error().Text();
}

TEST(Validator, EmbedsTheDocumentByteForByte) {
  std::string file = documentFile();
  // Stops here when the schema file was not found, rather than reporting a difference from an
  // empty text.
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(SchemaJSON(), file);
  EXPECT_TRUE(New().has_value());
}

TEST(Validator, FromJSONErrors) {
  // Searching backwards from position 0 can only match at the start, so this tests the prefix
  // alone and leaves the parser's own wording open.
  EXPECT_EQ(Validator::FromJSON("{").error().Text().rfind("protocol schema: ", 0), 0u);
  EXPECT_EQ(Validator::FromJSON("[]").error().Text(), "protocol schema: the document must be a JSON object");
  Value doc = document();
  doc["units"] = "cm";
  EXPECT_EQ(errorOf(doc), "protocol schema is version 1 in \"cm\", helper speaks 1 in mm");
  doc = document();
  doc["protocolVersion"] = 2;
  EXPECT_EQ(errorOf(doc), "protocol schema is version 2 in \"mm\", helper speaks 1 in mm");
  doc.erase("units");
  doc.erase("protocolVersion");
  // Both members are gone, so the defaults 0 and "" appear in the message: a missing version or
  // unit is a mismatch, not a reading error.
  EXPECT_EQ(errorOf(doc), "protocol schema is version 0 in \"\", helper speaks 1 in mm");
  doc = document();
  doc["protocolVersion"] = "1";
  EXPECT_EQ(errorOf(doc), "protocol schema: \"protocolVersion\" must be a whole number");
  doc = document();
  doc["tools"] = Value::object();
  EXPECT_EQ(errorOf(doc), "protocol schema: \"tools\" must be a list");
  doc = document();
  doc["tools"][3]["args"] = 5;
  EXPECT_EQ(errorOf(doc), "protocol schema: tools[3].\"args\" must be a JSON object");

  // Every tool needs an argument schema; a missing one names the first.
  doc = document();
  // Position 1 is create_wall. The tools behind it move up, which does no harm because FromJSON
  // looks them up by name.
  doc["tools"].erase(1);
  EXPECT_EQ(errorOf(doc), "protocol schema lacks tool create_wall");
  doc = document();
  // A null args passes the shape check as if absent, so the tool is reported as lacking although
  // its entry is there.
  doc["tools"][28]["args"] = nullptr;
  EXPECT_EQ(errorOf(doc), "protocol schema lacks tool create_footing");
  // A later entry replaces an earlier one; unknown names are kept unused.
  doc = document();
  // The embedded document classes undo as "always", so reading "never" below proves that the added
  // entry won.
  doc["tools"].push_back(Value{{"name", "undo"}, {"destructive", "never"}, {"args", Value::object()}});
  doc["tools"].push_back(Value{{"name", "make_tea"}, {"destructive", "always"}, {"args", Value::object()}});
  auto v = Validator::FromJSON(base::json::Write(doc));
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->Destructive("undo"), "never");
  EXPECT_EQ(v->Destructive("make_tea"), "always");
  // The list now has 31 entries, yet ToolInfos follows ToolNames and stays at 29.
  EXPECT_EQ(v->ToolInfos().size(), 29u);
}

TEST(Validator, DestructiveClassesAndToolInfos) {
  Validator v = New().value();
  EXPECT_EQ(v.Destructive("undo"), "always");
  EXPECT_EQ(v.Destructive("delete_entities"), "always");
  EXPECT_EQ(v.Destructive("export"), "if_exists");
  EXPECT_EQ(v.Destructive("create_wall"), "never");
  EXPECT_EQ(v.Destructive("make_tea"), "");
  int always = 0, ifExists = 0;
  for (std::string_view t : ToolNames) {
    std::string c = v.Destructive(t);
    // A comparison adds 1 or 0. The two counts pin the exact number of tools in these classes, so
    // a new destructive tool has to be entered here as well.
    always += c == "always";
    ifExists += c == "if_exists";
    EXPECT_TRUE(c == "always" || c == "if_exists" || c == "never") << t;
  }
  EXPECT_EQ(always, 2);
  EXPECT_EQ(ifExists, 1);

  auto infos = v.ToolInfos();
  // The loop indexes by this size, so a wrong count must end the test first.
  ASSERT_EQ(infos.size(), ToolNames.size());
  Value doc = document();
  for (std::size_t i = 0; i < infos.size(); ++i) {
    // The same index is used for ToolNames and for the document's list, which ties the two orders
    // together.
    EXPECT_EQ(infos[i].Name, ToolNames[i]);
    EXPECT_EQ(infos[i].Description, doc["tools"][i]["description"].get<std::string>());
    EXPECT_EQ(infos[i].Args.JSON(), doc["tools"][i]["args"]);
  }
  // Shared, not copied.
  EXPECT_EQ(&v.ToolInfos()[5].Args.JSON(), &infos[5].Args.JSON());
  // A description may be missing.
  doc["tools"][0].erase("description");
  EXPECT_EQ(Validator::FromJSON(base::json::Write(doc))->ToolInfos()[0].Description, "");
}

// The arguments of every tool, in schema order, "*" marking required ones.
const std::pair<const char*, const char*> kArguments[] = {
    {"create_level", "name* elevation* height"},
    {"create_wall", "levelId start* end* height* thickness*"},
    {"add_opening", "wallId* type* width* height* offset* sill"},
    {"create_room", "levelId name* boundary*"},
    {"add_dimension", "levelId start* end* offset text"},
    {"list_entities", "kind levelId"},
    {"get_geometry_summary", ""},
    {"undo", "steps"},
    {"export", "format* filename"},
    {"create_roof", "levelId type* outline* base* pitch* ridge thickness"},
    {"create_stair", "levelId type* origin* base* direction* turn width* rise* risers* going*"},
    {"create_slab", "levelId kind* boundary* top* thickness* railing"},
    {"place_component",
     "levelId category* piece* definition* name size* model position* base* rotation* parts* materials*"},
    {"finish_model", "title description style location northAngle plot levels* rooms* switches"},
    {"apply_material", "ids* material* faces"},
    {"create_layer", "name* color linetype"},
    {"draw_polyline", "levelId points* closed bulges width layer color"},
    {"draw_circle", "levelId center* radius* layer color"},
    {"add_text", "levelId position* text* height rotation align layer color"},
    {"add_hatch", "levelId boundary* pattern* scale angle layer color"},
    {"query_drawing", "kind layer within limit"},
    {"modify_entities", "ids* action* vector base angle factor axis layer color"},
    {"delete_entities", "ids*"},
    {"render_scenes", "width height scenes offset limit"},
    {"takeoff", "scope includeHidden offset limit"},
    {"classify", "ids* category* props"},
    {"create_column", "levelId position* width* depth* height base rotation material name"},
    {"create_beam", "levelId start* end* width* depth* top material name"},
    {"create_footing", "levelId boundary* depth* top name"},
};

// Writes the properties as one line in the form of kArguments, such as "name* elevation* height"
// for create_level. A schema without a "required" list gets no stars, and one without properties
// gives an empty line. Since whole lines are compared, a changed order fails too.
std::string argumentLine(const Value& args) {
  std::set<std::string> required;
  for (const auto& r : args.value("required", Value::array())) required.insert(r.get<std::string>());
  std::string out;
  for (auto it = args["properties"].begin(); it != args["properties"].end(); ++it) {
    if (!out.empty()) out += ' ';
    out += it.key();
    if (required.count(it.key())) out += '*';
  }
  return out;
}

// The document states each tool's arguments twice and its result twice: in the tool list and in
// the request or answer branch at the same index. This test keeps the copies equal, so a change to
// one has to be made in the other.
TEST(Document, ToolsAndTheirArguments) {
  Value doc = document();
  EXPECT_EQ(doc["protocolVersion"], 1);
  EXPECT_EQ(doc["units"], "mm");
  EXPECT_EQ(doc["axes"], "z-up");
  ASSERT_EQ(doc["tools"].size(), 29u);
  const Value& requests = doc["request"]["anyOf"];
  // The first branch of the response holds one success form per tool; the second, read further
  // down, is the single failure form.
  const Value& successes = doc["response"]["anyOf"][0]["anyOf"];
  ASSERT_EQ(requests.size(), 29u);
  ASSERT_EQ(successes.size(), 29u);
  for (std::size_t i = 0; i < 29; ++i) {
    const Value& t = doc["tools"][i];
    // A wrong name means the positions have shifted, so the test stops instead of reporting every
    // later tool as different.
    ASSERT_EQ(t["name"], kArguments[i].first);
    const Value& args = t["args"];
    EXPECT_EQ(argumentLine(args), kArguments[i].second) << t["name"];
    EXPECT_EQ(args["type"], "object");
    EXPECT_EQ(args["additionalProperties"], false) << t["name"];
    EXPECT_GT(t["description"].get<std::string>().size(), 30u) << t["name"];
    // The request branch carries the same arguments; the answer branch the
    // same result.
    EXPECT_EQ(requests[i]["properties"]["tool"]["const"], t["name"]);
    EXPECT_EQ(requests[i]["properties"]["args"], args) << t["name"];
    EXPECT_EQ(requests[i]["additionalProperties"], false);
    EXPECT_EQ(successes[i]["properties"]["tool"]["const"], t["name"]);
    EXPECT_EQ(successes[i]["properties"]["result"], t["result"]) << t["name"];
    EXPECT_EQ(successes[i]["properties"]["summary"], doc["response"]["anyOf"][0]["anyOf"][0]["properties"]["summary"]);
  }
  const Value& failure = doc["response"]["anyOf"][1];
  EXPECT_EQ(failure["properties"]["tool"]["enum"].size(), 29u);
  EXPECT_EQ(failure["properties"]["error"]["properties"]["code"]["enum"].size(), 12u);
  const Value& caps = doc["hello"]["properties"]["capabilities"];
  EXPECT_EQ(caps["properties"].size(), 29u);
  // Nine of the 29 known capabilities are required; the other 20 may be left out of a hello.
  EXPECT_EQ(caps["required"], J(R"(["create_level","create_wall","add_opening","create_room","add_dimension",)"
                                R"("list_entities","get_geometry_summary","undo","export"])"));
}

// Every number an argument can hold has both bounds, every text a bound on
// its length or a fixed form, every list a bound on its length, and every
// property a description for the people and assistants that fill it in.
void lint(const Value& node, const std::string& path, std::vector<std::string>* faults) {
  // Also ends the walk on "additionalProperties": false, which is handed in below and has nothing
  // to check.
  if (!node.is_object()) return;
  // Each branch is checked by itself under a path such as "x|0". The node around them needs no
  // type of its own.
  if (node.contains("anyOf")) {
    for (std::size_t i = 0; i < node["anyOf"].size(); ++i)
      lint(node["anyOf"][i], path + "|" + std::to_string(i), faults);
    return;
  }
  // A missing type reads as empty and falls through to the last branch, where only a "const"
  // excuses it.
  std::string type = node.value("type", "");
  if (type == "number" || type == "integer") {
    if (!node.contains("minimum") && !node.contains("exclusiveMinimum")) faults->push_back(path + ": no lower bound");
    if (!node.contains("maximum") && !node.contains("exclusiveMaximum")) faults->push_back(path + ": no upper bound");
  } else if (type == "string") {
    bool fixed = node.contains("enum") || node.contains("const");
    // A pattern stands in for a length bound only if it contains neither "+" nor "*" anywhere,
    // even as a literal character. Otherwise maxLength is required.
    bool boundedPattern = node.contains("pattern") && node["pattern"].get<std::string>().find('+') == std::string::npos &&
                          node["pattern"].get<std::string>().find('*') == std::string::npos;
    if (!fixed && !boundedPattern && !node.contains("maxLength")) faults->push_back(path + ": no length bound");
  } else if (type == "array") {
    if (!node.contains("maxItems")) faults->push_back(path + ": no item bound");
    lint(node["items"], path + "[]", faults);
  } else if (type == "object") {
    if (node.contains("properties")) {
      for (auto it = node["properties"].begin(); it != node["properties"].end(); ++it) {
        // A property built from "anyOf" may go without a description of its own.
        if (!it->contains("description") && !it->contains("anyOf"))
          faults->push_back(path + "." + it.key() + ": no description");
        lint(*it, path + "." + it.key(), faults);
      }
    }
    // When this is a schema, it covers the values under free names, shown as ".*" in the path.
    if (node.contains("additionalProperties")) lint(node["additionalProperties"], path + ".*", faults);
  } else if (type != "boolean" && !node.contains("const")) {
    faults->push_back(path + ": no type");
  }
}

TEST(Document, EveryArgumentIsBoundedAndDescribed) {
  Value doc = document();
  std::vector<std::string> faults;
  for (const auto& t : doc["tools"]) lint(t["args"], t["name"].get<std::string>(), &faults);
  // The faults are gathered over all tools first, so one run prints the whole list.
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
}

TEST(Document, ConventionsTheRulesRelyOn) {
  Value doc = document();
  // The start point of create_wall serves as the model that the points of the outlines below must
  // equal.
  const Value planPoint = doc["tools"][1]["args"]["properties"]["start"];
  for (const auto& t : doc["tools"]) {
    for (auto it = t["args"]["properties"].begin(); it != t["args"]["properties"].end(); ++it) {
      const std::string& name = it.key();
      // Under these names, in whichever tool they occur, must be a list of 3 to 256 plan points.
      if (name == "boundary" || name == "outline" || name == "plot") {
        EXPECT_EQ((*it)["minItems"], 3) << t["name"] << "." << name;
        EXPECT_EQ((*it)["maxItems"], 256) << t["name"] << "." << name;
        Value item = (*it)["items"];
        // Descriptions are dropped on both sides because their wording may differ; bounds, types
        // and required members may not.
        item.erase("description");
        Value want = planPoint;
        want.erase("description");
        EXPECT_EQ(item, want) << t["name"] << "." << name;
      }
      if (name == "ids") {
        EXPECT_EQ((*it)["items"]["type"], "string") << t["name"];
      }
    }
  }
  EXPECT_EQ(planPoint["properties"]["x"]["minimum"], -10000000);
  EXPECT_EQ(planPoint["properties"]["x"]["maximum"], 10000000);
  EXPECT_EQ(planPoint["required"], J(R"(["x","y"])"));
  // Position 12 is place_component. The order of its part forms is fixed too: box first, then
  // cylinder.
  const Value& parts = doc["tools"][12]["args"]["properties"]["parts"]["items"]["anyOf"];
  EXPECT_EQ(parts[0]["properties"]["shape"]["const"], "box");
  EXPECT_EQ(parts[1]["properties"]["shape"]["const"], "cylinder");
  // The export file name: only ASCII letters, digits, blank, "_", "." and "-".
  Validator v = New().value();
  // Position 8 is export. Its compiled schema is used here, so the file name rule is tested by its
  // effect and not by its text.
  Schema exportArgs = v.ToolInfos()[8].Args;
  for (const char* ok : {"model", "site plan v2.final", "export-h-1-2", "a", "A_B-c.d e"})
    EXPECT_TRUE(exportArgs.Passes(Value{{"format", "dwg"}, {"filename", ok}})) << ok;
  // A dot is fine inside a name, as in "site plan v2.final" above, but ".hidden" and "end." show
  // that it may neither begin nor end one.
  for (const char* bad : {"", "a/b", "a\\b", "plan:1", "\xd9\xbe\xd9\x84\xd8\xa7\xd9\x86", "a\tb", ".hidden", "end."})
    EXPECT_FALSE(exportArgs.Passes(Value{{"format", "dwg"}, {"filename", bad}})) << bad;
  // A name of 71 characters, 7 for "export-" and 64 more, must still fit the length bound.
  EXPECT_TRUE(exportArgs.Passes(Value{{"format", "dwg"}, {"filename", "export-" + std::string(64, 'x')}}));
}

}  // namespace
}  // namespace ombix::protocol
