/*
 * Pins the exact message semantic gives for each tool's rules, mostly through tables of tool, JSON
 * arguments and expected text, where an empty string means the call is accepted. Tables sit beside
 * small builders that splice shared outlines and parts into longer JSON. Several rows break two
 * rules at once or sit right on a limit, so they fix the order of checks and the inclusive bounds
 * as well as the wording. The last test goes through Validator instead, to show how these messages
 * surface from ParseRequest and that schema errors come before them.
 */
#include "protocol/semantic.h"

#include <gtest/gtest.h>

#include "protocol/validator.h"

namespace ombix::protocol {
namespace {

using base::json::Value;

// Unwraps the parse result without a check, so the literals passed in must be valid JSON.
Value J(std::string_view text) { return base::json::Parse(text).value(); }

struct Case {
  // These pointers own nothing. Text built at run time has to live in a named string that outlasts
  // the table, which is why Geometry stores its composed arguments in locals before taking
  // c_str().
  const char* tool;
  const char* args;
  const char* want;  // "" when every rule holds
};

// A counter-clockwise rectangle of 6000 by 4000. It has four edges, so railing indices 0 to 3 are
// valid on it.
const char* kRect = R"([{"x":0,"y":0},{"x":6000,"y":0},{"x":6000,"y":4000},{"x":0,"y":4000}])";

// Fills the @ marks from left to right: the first takes a, and any later one takes b. Inserted
// text isn't scanned again. Each template in Geometry has exactly two marks, and the arguments
// must follow their order.
std::string with(const char* format, const char* a, const char* b = "") {
  std::string out;
  for (const char* p = format; *p; ++p) {
    if (*p == '@') {
      out += a;
      a = b;
    } else {
      out += *p;
    }
  }
  return out;
}

TEST(Semantic, Geometry) {
  std::string roof = R"({"type":"gable","outline":@,"base":0,"pitch":@})";
  std::string slab = R"({"kind":"floor","boundary":@,"top":0,"thickness":200,"railing":{"edges":@}})";
  std::string gable30 = with(roof.c_str(), kRect, "30");
  // Just under the minimum pitch of 5, on an outline that passes the area and rectangle checks, so
  // the pitch message is the one reached.
  std::string gable45 = with(roof.c_str(), kRect, "4.5");
  // Encloses an area, so the roof rule gets past its first check and fails on having five points
  // instead of four.
  std::string fivePoint = with(roof.c_str(), R"([{"x":0,"y":0},{"x":6000,"y":0},{"x":6000,"y":4000},{"x":3000,"y":6000},{"x":0,"y":4000}])", "30");
  // Four points with an area of 2, two of them level and two upright to each other, but all edges
  // slanted; it shows that the number of points alone isn't enough.
  std::string diamond = with(roof.c_str(), R"([{"x":0,"y":-1},{"x":1,"y":0},{"x":0,"y":1},{"x":-1,"y":0}])", "30");
  // A triangle with pitch 0 would break both pitched rules. It is accepted because a flat roof
  // needs nothing beyond an area.
  std::string flatAny = R"({"type":"flat","outline":[{"x":0,"y":0},{"x":5,"y":0},{"x":0,"y":5}],"base":0,"pitch":0})";
  // 3 is the last edge of the four-sided boundary, 4 is the first index past it, and 3.9 is cut to
  // 3 and so accepted.
  std::string slab03 = with(slab.c_str(), kRect, "[0,3]");
  std::string slab4 = with(slab.c_str(), kRect, "[4]");
  std::string slab39 = with(slab.c_str(), kRect, "[3.9]");
  // Rooms appear in both winding directions because a clockwise outline has a negative area and
  // must still pass. The stair with rise 2500 and 10 risers lands exactly on the 250 limit. The
  // finish_model row with level L9 also has a reversed bbox, and expects the bbox message because
  // that check runs first.
  const Case cases[] = {
      {"create_wall", R"({"start":{"x":0,"y":0},"end":{"x":0,"y":0}})", "end: start and end must differ"},
      {"create_wall", R"({"start":{"x":0,"y":0},"end":{"x":0,"y":0.001}})", ""},
      {"create_beam", R"({"start":{"x":5,"y":5},"end":{"x":5,"y":5}})", "end: start and end must differ"},
      {"add_dimension", R"({"start":{"x":5,"y":5},"end":{"x":5,"y":5}})", "end: start and end must differ"},
      {"create_wall", R"({"start":{"x":0,"y":0}})", ""},
      {"create_room", R"({"boundary":[{"x":0,"y":0},{"x":1000,"y":0},{"x":2000,"y":0}]})",
       "boundary: boundary must enclose an area"},
      {"create_room", R"({"boundary":[{"x":0,"y":0},{"x":0,"y":1000},{"x":1000,"y":1000},{"x":1000,"y":0}]})", ""},
      {"create_room", R"({"boundary":[{"x":0,"y":0},{"x":1000,"y":0},{"x":1000,"y":1000},{"x":0,"y":1000}]})", ""},
      {"create_room", R"({"boundary":[{"x":0,"y":0},{"x":1,"y":1},{"x":0,"y":0},{"x":1,"y":1}]})",
       "boundary: boundary must enclose an area"},
      {"create_room", R"({"boundary":[{"x":0,"y":0},{"x":1,"y":1},{"x":"a","y":0}]})", ""},  // not a number: passes
      {"create_room", R"({})", ""},
      {"create_footing", R"({"boundary":[{"x":0,"y":0},{"x":1,"y":1},{"x":2,"y":2}]})",
       "boundary: boundary must enclose an area"},
      {"add_hatch", R"({"boundary":[{"x":0,"y":0},{"x":1,"y":1},{"x":2,"y":2}]})",
       "boundary: boundary must enclose an area"},
      {"create_slab", R"({})", "boundary: boundary must enclose an area"},
      {"create_slab", slab03.c_str(), ""},
      {"create_slab", slab4.c_str(), "railing.edges: a railing edge is not an edge of the boundary"},
      {"create_slab", slab39.c_str(), ""},
      {"create_roof", gable30.c_str(), ""},
      {"create_roof", gable45.c_str(), "pitch: a pitched roof needs a pitch of at least 5 degrees"},
      {"create_roof", fivePoint.c_str(), "outline: a pitched roof needs an axis-aligned rectangle"},
      {"create_roof", diamond.c_str(), "outline: a pitched roof needs an axis-aligned rectangle"},
      {"create_roof", flatAny.c_str(), ""},
      {"create_roof", R"({"type":"flat","outline":[{"x":0,"y":0},{"x":1,"y":0},{"x":2,"y":0}]})",
       "outline: outline must enclose an area"},
      {"create_roof", R"({"outline":[{"x":0,"y":0},{"x":6,"y":0},{"x":6,"y":4},{"x":0,"y":4}],"pitch":30})", ""},
      {"create_stair", R"({"rise":2800,"risers":16})", ""},
      {"create_stair", R"({"rise":2800,"risers":10})", "risers: each riser must be 100 to 250 mm (rise / risers)"},
      {"create_stair", R"({"rise":2800,"risers":30})", "risers: each riser must be 100 to 250 mm (rise / risers)"},
      {"create_stair", R"({"rise":2500,"risers":10})", ""},
      {"create_stair", R"({"rise":2800})", ""},
      {"finish_model", R"({"plot":[{"x":0,"y":0},{"x":1,"y":0},{"x":2,"y":0}],"levels":[],"rooms":[]})",
       "plot: plot must enclose an area"},
      {"finish_model",
       R"({"levels":[{"id":"L1"}],"rooms":[{"level":"L9","bbox":{"min":{"x":5,"y":0},"max":{"x":1,"y":1}}}]})",
       "rooms: every room bbox needs min below max"},
      {"finish_model", R"({"levels":[{"id":"L1"}],"rooms":[{"level":"L1"},{"level":"L2"}]})",
       "rooms: every room level must be listed in levels"},
      {"finish_model", R"({"levels":[{"id":"L1"}],"rooms":[{"name":"no level"}]})",
       "rooms: every room level must be listed in levels"},
      {"finish_model",
       R"({"levels":[{"id":"L1"}],"rooms":[{"level":"L1","bbox":{"min":{"x":0,"y":0},"max":{"x":1,"y":1}}}]})", ""},
  };
  // Tool and arguments are appended to a failure, since all rows share this one line and couldn't
  // be told apart otherwise.
  for (const auto& c : cases) EXPECT_EQ(semantic(c.tool, J(c.args)), c.want) << c.tool << " " << c.args;
}

TEST(Semantic, DraftingAndEntities) {
  // Several rows come in pairs around one rule. The same two bulges fit three points when open but
  // not when closed, and an open polyline may return to its start while a closed one may not. Ids
  // differing only in case are distinct. A null angle counts as given, and "explode" passes
  // because no needs are listed for it. The final row shows the axis being checked even for a
  // move.
  const Case cases[] = {
      {"export", R"({"filename":"plan..v2"})", "filename: filename must not contain \"..\""},
      {"export", R"({"filename":"site.plan.v2"})", ""},
      {"export", R"({})", ""},
      {"add_text", R"({"text":" \t\n\u3000\u00a0"})", "text: text must not be blank"},
      {"add_text", R"({"text":" a "})", ""},
      {"draw_polyline", R"({"points":[{"x":0,"y":0},{"x":1,"y":0},{"x":1,"y":1}],"bulges":[0,1]})", ""},
      {"draw_polyline", R"({"points":[{"x":0,"y":0},{"x":1,"y":0},{"x":1,"y":1}],"closed":true,"bulges":[0,1]})",
       "bulges: give one bulge per segment"},
      {"draw_polyline", R"({"points":[{"x":0,"y":0},{"x":1,"y":0},{"x":1,"y":1}],"closed":true,"bulges":[0,1,0]})", ""},
      {"draw_polyline", R"({"points":[{"x":0,"y":0},{"x":1,"y":0},{"x":1,"y":0}]})",
       "points: consecutive points must differ"},
      {"draw_polyline", R"({"points":[{"x":0,"y":0},{"x":1,"y":0}],"closed":true})",
       "points: a closed polyline needs at least three points"},
      {"draw_polyline", R"({"points":[{"x":0,"y":0},{"x":1,"y":0},{"x":1,"y":1},{"x":0,"y":0}],"closed":true})",
       "points: a closed polyline must not repeat its first point"},
      {"draw_polyline", R"({"points":[{"x":0,"y":0},{"x":1,"y":0},{"x":1,"y":1},{"x":0,"y":0}]})", ""},
      {"query_drawing", R"({"within":{"min":{"x":0,"y":0},"max":{"x":10,"y":10}}})", ""},
      {"query_drawing", R"({"within":{"min":{"x":0,"y":10},"max":{"x":10,"y":10}}})",
       "within: within needs min below max on x and y"},
      {"query_drawing", R"({"within":{"max":{"x":10}}})", "within: within needs min below max on x and y"},
      {"classify", R"({"ids":["a","b","a"]})", "ids: ids must not repeat"},
      {"delete_entities", R"({"ids":["a","b","a"]})", "ids: ids must not repeat"},
      {"modify_entities", R"({"ids":["a","b","a"],"action":"move","vector":{"x":1,"y":0}})", "ids: ids must not repeat"},
      {"delete_entities", R"({"ids":["a","A"]})", ""},
      {"modify_entities", R"({"ids":["a"],"action":"rotate","base":{"x":0,"y":0}})",
       "action: move and copy need vector, rotate base and angle, scale base and factor, mirror axis, set_layer "
       "layer, set_color color"},
      {"modify_entities", R"({"ids":["a"],"action":"rotate","base":{"x":0,"y":0},"angle":null})", ""},
      {"modify_entities", R"({"ids":["a"],"action":"set_color"})",
       "action: move and copy need vector, rotate base and angle, scale base and factor, mirror axis, set_layer "
       "layer, set_color color"},
      {"modify_entities", R"({"ids":["a"],"action":"explode"})", ""},
      {"modify_entities", R"({"ids":["a"],"action":"mirror","axis":{"start":{"x":1,"y":1},"end":{"x":1,"y":1}}})",
       "axis: the mirror axis needs two different points"},
      {"modify_entities",
       R"({"ids":["a"],"action":"move","vector":{"x":1,"y":0},"axis":{"start":{"x":1,"y":1},"end":{"x":1,"y":1}}})",
       "axis: the mirror axis needs two different points"},
  };
  for (const auto& c : cases) EXPECT_EQ(semantic(c.tool, J(c.args)), c.want) << c.tool << " " << c.args;
}

TEST(Semantic, Components) {
  // Takes raw JSON fragments, so each argument must already be a complete value. The first piece
  // is wrapped in std::string because two plain C strings can't be joined with +.
  auto component = [](const char* size, const char* parts, const char* materials) {
    return R"({"size":)" + std::string(size) + R"(,"parts":)" + parts + R"(,"materials":)" + materials + "}";
  };
  const char* size = R"({"x":100,"y":100,"z":100})";
  const char* box = R"({"shape":"box","min":{"x":0,"y":0,"z":0},"max":{"x":1,"y":1,"z":1},"material":"oak"})";
  const char* oak = R"([{"id":"oak"}])";
  // Owns its arguments, unlike Case: component returns temporaries, and a stored c_str() would
  // dangle as soon as the row was built.
  struct C {
    std::string args;
    const char* want;
  };
  // The box from z = 5 to z = 5 shows that equal bounds fail, not only reversed ones. In the last
  // row the first part has an unlisted material but no min or max, so its box check is skipped,
  // and the second part's reversed y is reported before any material is examined.
  const C cases[] = {
      {component(size, (std::string("[") + box + "]").c_str(), oak), ""},
      {component(R"({"x":100,"y":0,"z":-1})", "[]", "[]"), "size: size must be positive on each axis"},
      {component(size,
                 R"([{"shape":"box","min":{"x":0,"y":0,"z":5},"max":{"x":1,"y":1,"z":5},"material":"oak"}])", oak),
       "parts: every box needs min below max on each axis"},
      // A cylinder has no box rule, but its material must be listed.
      {component(size, R"([{"shape":"cylinder","min":{"x":9},"max":{"x":1},"material":"oak"}])", oak), ""},
      {component(size, R"([{"shape":"cylinder","radius":5,"material":"steel"}])", oak),
       "materials: every part material must be listed in materials"},
      {component(size, R"([{"shape":"box"}])", oak), "materials: every part material must be listed in materials"},
      // Boxes of all parts before materials.
      {component(size,
                 R"([{"shape":"box","material":"x"},{"shape":"box","min":{"y":2},"max":{"y":1},"material":"oak"}])",
                 oak),
       "parts: every box needs min below max on each axis"},
  };
  for (const auto& c : cases) EXPECT_EQ(semantic("place_component", J(c.args)), c.want) << c.args;
}

TEST(Semantic, ToolsWithoutRulesAndOddInput) {
  // The arguments repeat an id and give equal start and end points, which would break the rules of
  // classify or create_wall. An empty result therefore shows that the tool name alone decides
  // which rules apply.
  for (const char* tool : {"create_level", "add_opening", "list_entities", "get_geometry_summary", "undo",
                           "apply_material", "create_layer", "draw_circle", "render_scenes", "takeoff",
                           "create_column"})
    EXPECT_EQ(semantic(tool, J(R"({"ids":["a","a"],"start":{"x":0,"y":0},"end":{"x":0,"y":0}})")), "") << tool;
  // Arguments that are not an object count as none.
  EXPECT_EQ(semantic("create_slab", J("[1]")), "boundary: boundary must enclose an area");
  // create_wall accepts the same empty arguments that create_slab refuses, because two missing
  // points don't count as equal. In the next check ids is a string rather than a list, so there is
  // nothing to search for repeats.
  EXPECT_EQ(semantic("create_wall", J("null")), "");
  EXPECT_EQ(semantic("classify", J(R"({"ids":"a"})")), "");
}

TEST(Semantic, ThroughParseRequest) {
  Validator v = New().value();
  // The ids are a well-formed list of strings, so the repeat is left for the semantic rules to
  // catch. Their message comes through unchanged under the code invalid_args.
  auto r = v.ParseRequest(
      R"({"v":1,"id":"a","app":"autocad","tool":"delete_entities","args":{"ids":["2F","2F"]},"confirmed":true})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code, "invalid_args");
  EXPECT_EQ(r.error().Message, "ids: ids must not repeat");
  // The schema speaks first.
  auto s = v.ParseRequest(R"({"v":1,"id":"a","app":"autocad","tool":"create_stair","args":{"type":"straight",)"
                          R"("origin":{"x":0,"y":0},"base":0,"direction":0,"width":1000,"rise":2800,"risers":0,"going":280}})");
  // The stair rule skips its check when risers is 0, so this request can only be refused by the
  // schema. The "args." prefix marks the message as the schema's; the semantic ones start at the
  // field name.
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message, "args.risers: must be at least 1");
}

}  // namespace
}  // namespace ombix::protocol
