// Every tool of the Revit add-in under Mono against the running helper, so
// that each answer has passed the helper's own answer validation (a
// malformed one comes back as "internal"), and what it did measured in the
// stand-in Revit document afterwards: walls, floors, roofs, stairs, columns,
// beams and footings with their lengths, areas, volumes and boxes. Batches,
// which the helper never sends to Revit, come from a hub of the test's own
// and are checked with the helper's validator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>

#include "base/files.h"
#include "protocol/validator.h"
#include "update/signature.h"
#include "revit_fixture.h"

namespace ombix::cmd::e2e {
namespace {

using ::testing::HasSubstr;

// A missing or non-numeric field becomes NaN. EXPECT_NEAR fails on NaN because no comparison with
// it holds, so an absent measurement shows up as a failed check and not as a conversion error or a
// silent zero.
double num(const Json& v) { return v.is_number() ? v.get<double>() : NAN; }

// The elements of one class.
std::vector<Json> ofClass(const Json& elements, const std::string& cls) {
  // The matches are kept as Json values of the vector's own, so callers can pass a temporary such
  // as model() and still use the result afterwards. The order is that of the model's list.
  std::vector<Json> out;
  for (const auto& e : elements)
    if (e["class"] == cls) out.push_back(e);
  return out;
}

// Fixture for tests that go through the relay and the helper. By the time a test body starts, the
// helper is paired, the Revit host is up and the add-in has joined, so a test can call tools at
// once. host_ and n_ are the state it adds.
class RevitTools : public RevitAddin {
 protected:
  void SetUp() override {
    // ASSERT macros return only from the function they stand in. The wrapper on the next line
    // passes a fatal failure inside startPaired on to SetUp, and GoogleTest then skips the test
    // body.
    RevitAddin::SetUp();
    ASSERT_NO_FATAL_FAILURE(startPaired());
    host_ = revit();
    ASSERT_TRUE(host_.peer);
    // A started host is not yet a joined add-in. Without this wait the first tool call could reach
    // the helper before Revit is among its connected apps.
    ASSERT_TRUE(waitForApps("connected apps: revit\n"));
  }

  // One call that must succeed; its result.
  Json ok(const std::string& tool, const Json& args, bool confirmed = false) {
    // The counter gives ids c-1, c-2 and so on, unique within a test. Calls made directly through
    // call() in these tests use other prefixes, so the two kinds do not collide.
    Json r = call("c-" + std::to_string(++n_), tool, args, confirmed);
    // EXPECT and not ASSERT, since an ASSERT cannot stand in a function that returns a value.
    // After a failure the caller goes on with whatever result there is, or an empty object, so a
    // caller that depends on a field has to check it.
    EXPECT_EQ(r["ok"], true) << tool << ": " << r.dump();
    return r.contains("result") ? r["result"] : Json::object();
  }

  // Fetches a new snapshot from the host at each call. A Json saved earlier, such as "before",
  // stays as it was, which is what the before and after comparisons rest on.
  Json model() { return RevitAddin::model(host_.control); }
  // Reads the whole model again and gives a null Json when no element has this id. The delete test
  // uses that null as proof that an element is gone.
  Json element(const std::string& id) { return RevitAddin::element(model(), id); }

  // Owns the host process through its peer, so it has to be a member: as a local of SetUp it would
  // be gone before the test body ran.
  Started host_;
  int n_ = 0;
};

// A plan point in millimetres. It has no z; heights go into separate arguments such as base, top
// or elevation.
Json pt(double x, double y) { return {{"x", x}, {"y", y}}; }
// The corners run counter-clockwise from (x0, y0), which fixes the edge numbers: 0 is the y0 side,
// 1 the x1 side, 2 the y1 side and 3 the x0 side. The railing edges and the expected roof slopes
// below depend on this order.
Json rect(double x0, double y0, double x1, double y1) { return Json::array({pt(x0, y0), pt(x1, y0), pt(x1, y1), pt(x0, y1)}); }

// Runs one tool per case, then compares the element it made with figures worked out by hand. All
// cases build into the same model, so the take-off and the counts at the end add up over the whole
// table; a new case can change those totals.
TEST_F(RevitTools, EachBuildingToolLeavesWhatItSaysInTheModel) {
  ok("create_level", {{"name", "Ground"}, {"elevation", 0}});
  ok("create_level", {{"name", "First"}, {"elevation", 3000}});

  // A wall 5000 long, 3000 high, 200 thick: 15 m² of face and 3 m³.
  std::string wall = ok("create_wall", {{"start", pt(0, 0)}, {"end", pt(5000, 0)}, {"height", 3000}, {"thickness", 200}})["id"];
  Json w = element(wall);
  // Lengths are handed to Revit in feet, so figures that come back in millimetres are compared
  // within a small tolerance.
  EXPECT_NEAR(num(w["lengthMm"]), 5000, 1e-6) << w.dump();
  EXPECT_NEAR(num(w["areaM2"]), 15, 1e-6) << w.dump();
  EXPECT_NEAR(num(w["volumeM3"]), 3, 1e-6) << w.dump();

  // One tool call with a check of its answer (result) and of the element found under the answer's
  // id (made).
  struct Case {
    std::string what, tool;
    Json args;
    // The checks return void, so ASSERT macros work inside them. A failed ASSERT leaves just that
    // check, and the loop goes on with the next case.
    std::function<void(const Json& result, const Json& made)> check;
  };
  // A pitch of 30 degrees as rise over run, about 0.577. The gable roof case uses it for the eaves
  // and for the ridge height.
  const double tan30 = std::tan(M_PI / 6);
  // The descriptions are also keys: "made" stores the ids under them and the take-off checks look
  // them up by the same text. Rewording one without the other would look up an empty id.
  std::vector<Case> cases = {
      {"floor with railings on two edges", "create_slab",
       {{"kind", "floor"}, {"boundary", rect(0, 0, 6000, 4000)}, {"top", 0}, {"thickness", 300},
        {"railing", {{"edges", {0, 2}}, {"height", 1100}}}},
       [&](const Json& r, const Json& e) {
         EXPECT_EQ(r["area"], 24e6);
         EXPECT_EQ(e["class"], "Floor");
         EXPECT_EQ(e["type"], "Generic 300mm");  // the type of that thickness, as it is
         EXPECT_NEAR(num(e["areaM2"]), 24, 1e-9);
         EXPECT_NEAR(num(e["volumeM3"]), 7.2, 1e-9);
         // "top" is the upper face and the thickness goes down from it: top 0 with 300 mm gives z
         // from -300 to 0.
         EXPECT_EQ(e["min"], Json({0, 0, -300}));
         EXPECT_EQ(e["max"], Json({6000, 4000, 0}));
         // Edges 0 and 2 of the rectangle are its two 6000 mm sides, hence two railings of that
         // length. The search covers the whole model, so this case has to run before any other
         // that makes a railing.
         auto railings = ofClass(model(), "Railing");
         ASSERT_EQ(railings.size(), 2u);
         for (const auto& k : railings) {
           EXPECT_NEAR(num(k["lengthMm"]), 6000, 1e-6);
           EXPECT_NEAR(num(k["heightMm"]), 1100, 1e-6);
         }
       }},
      {"triangular slab of another thickness, clockwise", "create_slab",
       {{"kind", "balcony"}, {"boundary", {pt(0, 0), pt(0, 3000), pt(3000, 0)}}, {"top", 2900}, {"thickness", 250}},
       [&](const Json& r, const Json& e) {
         // The outline runs clockwise, so its signed area would be -4.5e6. The answer has to be
         // the positive size: half of 3000 x 3000.
         EXPECT_EQ(r["area"], 4.5e6);
         EXPECT_NEAR(num(e["areaM2"]), 4.5, 1e-9);
         EXPECT_NEAR(num(e["thicknessMm"]), 250, 1e-9);  // a copy of the type with its core made to fit
         EXPECT_THAT(e["type"].get<std::string>(), HasSubstr("250 mm"));
         // The underside lies at top less thickness: 2900 - 250 = 2650.
         EXPECT_NEAR(num(e["min"][2]), 2650, 1e-6);
       }},
      {"gable roof, ridge along x", "create_roof",
       {{"type", "gable"}, {"outline", rect(0, 0, 6000, 4000)}, {"base", 3000}, {"pitch", 30}, {"ridge", "x"}, {"thickness", 300}},
       [&](const Json&, const Json& e) {
         EXPECT_EQ(e["class"], "FootPrintRoof");
         // One slope per outline edge, in the order of the outline. The size is asserted first
         // because the checks below index into the list.
         ASSERT_EQ(e["slopes"].size(), 4u);
         // Revit's slope is rise over run: the eaves along x carry it.
         EXPECT_NEAR(num(e["slopes"][0]), tan30, 1e-9);
         // Edges 1 and 3 run along y and are the gable ends. They carry no slope, otherwise the
         // roof would be a hip.
         EXPECT_EQ(e["slopes"][1], 0);
         EXPECT_NEAR(num(e["slopes"][2]), tan30, 1e-9);
         EXPECT_EQ(e["slopes"][3], 0);
         // The roof's area is measured on the slope: 24 m² of plan divided by cos 30° gives about
         // 27.7 m².
         EXPECT_NEAR(num(e["areaM2"]), 24 / std::cos(M_PI / 6), 1e-6);
         EXPECT_NEAR(num(e["min"][2]), 3000, 1e-6);
         // The ridge is half of the 4000 mm span from either eaves, so it rises 2000 x 0.577 =
         // 1155 mm. With base 3000 and thickness 300 the top comes to about 4455.
         EXPECT_NEAR(num(e["max"][2]), 3000 + 300 + 2000 * tan30, 1e-6);
       }},
      {"flat roof over an L", "create_roof",
       {{"type", "flat"}, {"outline", {pt(0, 0), pt(4000, 0), pt(4000, 2000), pt(2000, 2000), pt(2000, 4000), pt(0, 4000)}},
        {"base", 6000}, {"pitch", 0}},
       [&](const Json&, const Json& e) {
         // The L has six edges and a flat roof slopes none of them. Its area is 4000 x 2000 plus
         // 2000 x 2000, which makes 12 m².
         EXPECT_EQ(e["slopes"], Json({0, 0, 0, 0, 0, 0}));
         EXPECT_NEAR(num(e["areaM2"]), 12, 1e-9);
         EXPECT_NEAR(num(e["volumeM3"]), 12 * 0.2, 1e-9);  // 200 mm when not given
       }},
      {"straight stair", "create_stair",
       {{"type", "straight"}, {"origin", pt(0, 0)}, {"base", 0}, {"direction", 90}, {"width", 1000}, {"rise", 3000}, {"risers", 17},
        {"going", 280}},
       [&](const Json&, const Json& e) {
         EXPECT_EQ(e["class"], "Stairs");
         EXPECT_EQ(e["risers"], 17);
         EXPECT_NEAR(num(e["riserHeightMm"]), 3000.0 / 17, 1e-6);  // the risers follow the rise
         EXPECT_NEAR(num(e["treadDepthMm"]), 280, 1e-6);
         EXPECT_EQ(e["runs"], 1);
         EXPECT_EQ(e["runRisers"], Json({17}));
         // The origin is the middle of the foot. Going along y (direction 90) with width 1000, the
         // flight covers x from -500 to 500.
         EXPECT_NEAR(num(e["min"][0]), -500, 1e-6);
         // 17 risers have 16 treads between them, because the last riser ends on the upper floor:
         // 16 x 280 = 4480.
         EXPECT_NEAR(num(e["max"][1]), 16 * 280, 1e-6);
         EXPECT_NEAR(num(e["max"][2]), 3000, 1e-6);
       }},
      {"L-shaped stair from a raised foot", "create_stair",
       {{"type", "l_shaped"}, {"turn", "left"}, {"origin", pt(10000, 0)}, {"base", 500}, {"direction", 0}, {"width", 1000}, {"rise", 2700},
        {"risers", 18}, {"going", 250}},
       [&](const Json&, const Json& e) {
         EXPECT_EQ(e["risers"], 18);
         // 2700 / 18 = 150 per riser. The turn splits the 18 risers into two flights of 9, and the
         // stair stands on its base, from 500 up to 500 + 2700 = 3200.
         EXPECT_NEAR(num(e["riserHeightMm"]), 150, 1e-6);
         EXPECT_EQ(e["runRisers"], Json({9, 9}));
         EXPECT_NEAR(num(e["min"][2]), 500, 1e-6);
         EXPECT_NEAR(num(e["max"][2]), 3200, 1e-6);
       }},
      {"column", "create_column",
       {{"position", pt(1000, 1000)}, {"width", 400}, {"depth", 400}, {"height", 3000}},
       [&](const Json&, const Json& e) {
         EXPECT_EQ(e["class"], "FamilyInstance");
         EXPECT_EQ(e["category"], "Structural Columns");
         EXPECT_THAT(e["symbol"].get<std::string>(), HasSubstr("400 x 400mm"));
         // The position is the centre of the section: 1000 less and plus half of 400 gives 800 and
         // 1200. No base was given, and the column starts at 0.
         EXPECT_EQ(e["min"], Json({800, 800, 0}));
         EXPECT_EQ(e["max"], Json({1200, 1200, 3000}));
         EXPECT_NEAR(num(e["volumeM3"]), 0.48, 1e-9);
       }},
      {"rotated column of a loaded size", "create_column",
       {{"position", pt(0, 0)}, {"width", 300}, {"depth", 450}, {"base", -1000}, {"height", 4000}, {"rotation", 90}},
       [&](const Json&, const Json& e) {
         EXPECT_EQ(e["symbol"], "M_Concrete-Rectangular-Column 300 x 450mm");
         // After the quarter turn the 450 mm depth lies along x and the 300 mm width along y, so
         // the box reaches 225 and 150 from the centre. An unturned column would have these two
         // swapped.
         EXPECT_NEAR(num(e["min"][0]), -225, 1e-6);
         EXPECT_NEAR(num(e["max"][1]), 150, 1e-6);
         EXPECT_NEAR(num(e["min"][2]), -1000, 1e-6);
         EXPECT_NEAR(num(e["max"][2]), 3000, 1e-6);
       }},
      {"beam under a top", "create_beam",
       {{"start", pt(0, 0)}, {"end", pt(5000, 0)}, {"width", 300}, {"depth", 600}, {"top", 3000}},
       [&](const Json&, const Json& e) {
         EXPECT_EQ(e["category"], "Structural Framing");
         EXPECT_NEAR(num(e["lengthMm"]), 5000, 1e-6);
         // 0.3 x 0.6 x 5 = 0.9 m³. The beam hangs below the given top: 3000 - 600 = 2400 for its
         // underside.
         EXPECT_NEAR(num(e["volumeM3"]), 0.9, 1e-9);
         EXPECT_NEAR(num(e["min"][2]), 2400, 1e-6);
         EXPECT_NEAR(num(e["max"][2]), 3000, 1e-6);
       }},
      {"table of a box and four legs, turned a quarter", "place_component",
       {{"category", "furniture"}, {"piece", "dining table"}, {"definition", "table 1800x900"}, {"name", "Table 1"},
        {"size", {{"x", 1800}, {"y", 900}, {"z", 750}}}, {"position", pt(2500, 1800)}, {"base", 0}, {"rotation", 90},
        {"parts",
         {{{"shape", "box"}, {"min", {{"x", -900}, {"y", -450}, {"z", 710}}}, {"max", {{"x", 900}, {"y", 450}, {"z", 750}}}, {"material", "oak"}},
          {{"shape", "cylinder"}, {"center", {{"x", -800}, {"y", -350}, {"z", 0}}}, {"radius", 30}, {"height", 710}, {"material", "steel"}},
          {{"shape", "cylinder"}, {"center", {{"x", 800}, {"y", -350}, {"z", 0}}}, {"radius", 30}, {"height", 710}, {"material", "steel"}},
          {{"shape", "cylinder"}, {"center", {{"x", -800}, {"y", 350}, {"z", 0}}}, {"radius", 30}, {"height", 710}, {"material", "steel"}},
          {{"shape", "cylinder"}, {"center", {{"x", 800}, {"y", 350}, {"z", 0}}}, {"radius", 30}, {"height", 710}, {"material", "steel"}},
          {{"shape", "cylinder"}, {"center", {{"x", -900}, {"y", 0}, {"z", 730}}}, {"radius", 10}, {"height", 1800}, {"axis", "x"},
           {"material", "steel"}}}},
        {"materials", {{{"id", "oak"}, {"color", "#A0522D"}, {"name", "Oak"}}, {{"id", "steel"}, {"color", "#8a8a8a"}}}}},
       [&](const Json& r, const Json& e) {
         EXPECT_EQ(r["definition"], "table 1800x900");
         EXPECT_EQ(e["class"], "DirectShape");
         EXPECT_EQ(e["category"], "Furniture");
         EXPECT_EQ(e["name"], "Table 1");
         // One entry per part, in the order of the parts. Oak appears under its name; the steel
         // material was given no name, so its id stands in.
         EXPECT_EQ(e["materials"], Json({"Oak", "steel", "steel", "steel", "steel", "steel"}));
         // In metres: four legs of radius 0.03 and height 0.71, and one rail of radius 0.01 and
         // length 1.8 along x.
         double legs = 4 * M_PI * 0.03 * 0.03 * 0.71, rail = M_PI * 0.01 * 0.01 * 1.8;
         // The volumes of the parts are simply added. The rail at z 730 lies inside the table top
         // (710 to 750), and its volume still counts a second time on top of the box.
         EXPECT_NEAR(num(e["volumeM3"]), 1.8 * 0.9 * 0.04 + legs + rail, 1e-9);
         // Turned a quarter about its origin: the long side runs along y.
         EXPECT_NEAR(num(e["min"][0]), 2500 - 450, 1e-6);
         // The half length of 900 now reaches along y, so the far end is 1800 + 900 = 2700, while
         // x reaches only 450 from the centre.
         EXPECT_NEAR(num(e["max"][1]), 1800 + 900, 1e-6);
         EXPECT_NEAR(num(e["max"][2]), 750, 1e-6);
       }},
      {"footing", "create_footing",
       {{"boundary", rect(-500, -500, 500, 500)}, {"depth", 500}, {"top", -300}},
       [&](const Json&, const Json& e) {
         EXPECT_EQ(e["category"], "Structural Foundations");
         // 1 m x 1 m x 0.5 m. The depth goes down from the top: -300 - 500 = -800.
         EXPECT_NEAR(num(e["volumeM3"]), 0.5, 1e-9);
         EXPECT_NEAR(num(e["min"][2]), -800, 1e-6);
         EXPECT_NEAR(num(e["max"][2]), -300, 1e-6);
       }},
  };
  std::map<std::string, std::string> made;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Json r = ok(k.tool, k.args);
    // Checked before use, because ok() carries on after a failure. A missing id ends the test
    // here, with the answer printed.
    ASSERT_TRUE(r["id"].is_string()) << r.dump();
    made[k.what] = r["id"];
    // Fetched after the call, so the check sees what the model holds now and not what the tool
    // claims to have made.
    Json e = element(r["id"]);
    ASSERT_FALSE(e.is_null()) << "no element " << r["id"];
    k.check(r, e);
  }

  // The take-off measures what the model holds, in mm, mm² and mm³.
  Json take = ok("takeoff", Json::object());
  // Indexed by id, so that the checks do not depend on the order of the take-off. The paging check
  // further down is the one that looks at the order.
  std::map<std::string, Json> items;
  for (const auto& i : take["items"]) items[i["id"]] = i;
  // No limit was given, so all measured elements must fit in the one answer: the total equals the
  // number of items.
  EXPECT_EQ(take["total"], take["items"].size());
  EXPECT_EQ(items[wall]["kind"], "wall");
  // The tolerances grow with the units. 15 m² is 15e6 mm² and 3 m³ is 3e9 mm³, where the tiny
  // relative error of the conversion is already a larger absolute number.
  EXPECT_NEAR(num(items[wall]["quantities"]["area"]), 15e6, 1e-3);
  EXPECT_NEAR(num(items[wall]["quantities"]["volume"]), 3e9, 1);
  EXPECT_NEAR(num(items[wall]["quantities"]["length"]), 5000, 1e-6);
  EXPECT_NEAR(num(items[made["floor with railings on two edges"]]["quantities"]["area"]), 24e6, 1e-3);
  EXPECT_EQ(items[made["straight stair"]]["kind"], "stair");
  EXPECT_EQ(items[made["straight stair"]]["quantities"]["risers"], 17);
  EXPECT_EQ(items[made["column"]]["kind"], "column");
  EXPECT_EQ(items[made["footing"]]["kind"], "footing");
  // Paged, and only the selection when asked.
  Json page = ok("takeoff", {{"offset", 1}, {"limit", 2}});
  // Offset 1 skips the first item, so this page starts with the second item of the full list. That
  // holds only if the order stays the same from call to call.
  EXPECT_EQ(page["items"].size(), 2u);
  EXPECT_EQ(page["items"][0]["id"], take["items"][1]["id"]);
  // Sets the selection in the host directly, as a user's picking would. The take-off must then
  // count these two elements and leave out the others.
  ASSERT_TRUE(ombix::testing::Control(host_.control).Post("/select", {{"ids", {wall, made["beam under a top"]}}}));
  Json picked = ok("takeoff", {{"scope", "selection"}});
  EXPECT_EQ(picked["total"], 2);

  Json counts = ok("get_geometry_summary", Json::object())["counts"];
  // The floor and the balcony are both slabs. The other pairs are the two roofs, stairs and
  // columns of the table, and the two railings came with the floor.
  EXPECT_EQ(counts["slab"], 2);
  EXPECT_EQ(counts["roof"], 2);
  EXPECT_EQ(counts["stair"], 2);
  EXPECT_EQ(counts["column"], 2);
  EXPECT_EQ(counts["beam"], 1);
  EXPECT_EQ(counts["footing"], 1);
  EXPECT_EQ(counts["railing"], 2);
  EXPECT_EQ(counts["component"], 1);
}

// Makes four changes and one deletion, with refused calls between them, then takes all of it back.
// Since the undo steps are counted exactly, a refused call that left a step behind would upset the
// last comparison.
TEST_F(RevitTools, ChangesDeletesAndUndoGiveTheModelBack) {
  ok("create_level", {{"name", "Ground"}, {"elevation", 0}});
  std::string wall = ok("create_wall", {{"start", pt(0, 0)}, {"end", pt(5000, 0)}, {"height", 3000}, {"thickness", 200}})["id"];
  std::string door = ok("add_opening", {{"wallId", wall}, {"type", "door"}, {"width", 900}, {"height", 2100}, {"offset", 1000}})["id"];
  std::string beam = ok("create_beam", {{"start", pt(0, 0)}, {"end", pt(5000, 0)}, {"width", 300}, {"depth", 600}, {"top", 3000}})["id"];
  std::string footing = ok("create_footing", {{"boundary", rect(1000, 0, 2000, 1000)}, {"depth", 400}})["id"];
  // Taken after the five elements are made, so undoing the changes must lead back to here and not
  // to an empty model.
  const Json before = model();

  struct Case {
    std::string what;
    Json args;
    std::function<void(const Json& result)> check;
  };
  // The cases build on one another and must stay in this order: the copy is made from the wall
  // where the move has left it. There are four of them, which is the number of steps in the last
  // undo.
  std::vector<Case> cases = {
      {"move the wall (its door goes along)", {{"ids", {wall}}, {"action", "move"}, {"vector", {{"x", 0}, {"y", 1000}}}},
       [&](const Json& r) {
         EXPECT_EQ(r["ids"], Json({wall}));
         Json e = element(wall);
         // The wall's axis moved to y = 1000 and its 200 mm thickness spreads 100 to each side.
         // The face still measures 15 m²: the door in it is not taken off.
         EXPECT_NEAR(num(e["min"][1]), 900, 1e-6);
         EXPECT_NEAR(num(e["max"][1]), 1100, 1e-6);
         EXPECT_NEAR(num(e["areaM2"]), 15, 1e-9);
       }},
      {"rotate the beam a quarter about its start", {{"ids", {beam}}, {"action", "rotate"}, {"base", pt(0, 0)}, {"angle", 90}},
       [&](const Json&) {
         Json e = element(beam);
         // Turned about its start, the beam runs along y up to 5000 and its 300 mm width lies
         // across x = 0. The id is the same as before, so it was changed in place.
         EXPECT_NEAR(num(e["min"][0]), -150, 1e-6);
         EXPECT_NEAR(num(e["max"][1]), 5000, 1e-6);
       }},
      {"mirror the footing about x = 0", {{"ids", {footing}}, {"action", "mirror"}, {"axis", {{"start", pt(0, 0)}, {"end", pt(0, 10)}}}},
       [&](const Json&) {
         Json e = element(footing);
         // x from 1000 to 2000 mirrored about x = 0 becomes -2000 to -1000. The footing keeps its
         // id: the mirror moves it and leaves no original behind.
         EXPECT_NEAR(num(e["min"][0]), -2000, 1e-6);
         EXPECT_NEAR(num(e["max"][0]), -1000, 1e-6);
       }},
      {"copy the wall", {{"ids", {wall}}, {"action", "copy"}, {"vector", {{"x", 0}, {"y", 3000}}}},
       [&](const Json& r) {
         // The count covers what was asked for, the wall, and leaves out the door that was copied
         // with it. It is asserted because the next lines use the first id.
         ASSERT_EQ(r["count"], 1);
         EXPECT_NE(r["ids"][0], wall);
         Json e = element(r["ids"][0]);
         // The wall was already at y = 1000, so the copy's axis is at 4000 and its near face at
         // 3900.
         EXPECT_NEAR(num(e["min"][1]), 3900, 1e-6);
         EXPECT_EQ(ofClass(model(), "Wall").size(), 2u);
         // The beam, the door and the door's copy.
         EXPECT_EQ(ofClass(model(), "FamilyInstance").size(), 3u);  // the door copied with its wall
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    k.check(ok("modify_entities", k.args));
  }

  // What Revit cannot do is refused and changes nothing.
  Json afterChanges = model();
  Json scale = call("s-1", "modify_entities", {{"ids", {wall}}, {"action", "scale"}, {"base", pt(0, 0)}, {"factor", 2}});
  EXPECT_EQ(scale["error"]["code"], "geometry_failed") << scale.dump();
  EXPECT_THAT(scale["error"]["message"].get<std::string>(), HasSubstr("cannot scale"));
  // One id exists and the other does not. The call is confirmed, so it gets past the confirmation
  // check and fails on the unknown id; the existing wall must survive it.
  Json missing = call("s-2", "delete_entities", {{"ids", {wall, "999999"}}}, true);
  EXPECT_EQ(missing["error"]["code"], "not_found") << missing.dump();
  EXPECT_EQ(model(), afterChanges);

  // Deleting needs confirmation; the door goes with its wall.
  Json unconfirmed = call("d-0", "delete_entities", {{"ids", {wall}}});
  EXPECT_EQ(unconfirmed["error"]["code"], "confirmation_required") << unconfirmed.dump();
  // Counts the two elements that were named. The door that goes with the wall is not included,
  // although it is gone as well.
  EXPECT_EQ(ok("delete_entities", {{"ids", {wall, beam}}}, true)["deleted"], 2);
  Json gone = model();
  EXPECT_TRUE(element(wall).is_null());
  EXPECT_TRUE(element(door).is_null());
  EXPECT_TRUE(element(beam).is_null());

  // Undo the delete: the wall, its door and the beam are back where they
  // were (under new ids, as Revit's copies get), then the copy, mirror,
  // rotation and move are taken back: the model is as it was.
  auto shape = [](const Json& elements) {
    // Compares models by content alone. "id" and "host" are dropped because restored elements get
    // new ids and a door's host refers to its wall's id. A multiset ignores order but still
    // notices a missing or doubled element.
    std::multiset<std::string> out;
    // Taken by value, so that erasing the keys does not touch the model being compared.
    for (auto e : elements) {
      e.erase("id");
      e.erase("host");
      out.insert(e.dump());
    }
    return out;
  };
  EXPECT_EQ(ok("undo", {{"steps", 1}}, true)["undone"], 1);
  EXPECT_EQ(shape(model()), shape(afterChanges));
  // One step for each of the four changes. Had the refused scale or delete left a step of its own,
  // four steps would not reach back to the move.
  EXPECT_EQ(ok("undo", {{"steps", 4}}, true)["undone"], 4);
  EXPECT_EQ(shape(model()), shape(before));
}

// Makes one Revit call fail inside each of four tools and checks that nothing of the element
// remains. The failing calls concern a detail (slope, flight, railing, turn), so a roof, floor or
// column that was already made has to go too.
TEST_F(RevitTools, AFailingApiCallRollsItsToolBack) {
  ok("create_level", {{"name", "Ground"}, {"elevation", 0}});
  const Json before = model();
  struct Case {
    std::string member, tool;
    Json args;
  };
  for (const Case& k : std::vector<Case>{
           {"FootPrintRoof.SlopeAngle", "create_roof", {{"type", "hip"}, {"outline", rect(0, 0, 6000, 4000)}, {"base", 3000}, {"pitch", 30}}},
           {"StairsRun.CreateStraightRun", "create_stair",
            {{"type", "u_shaped"}, {"origin", pt(0, 0)}, {"base", 0}, {"direction", 0}, {"width", 1000}, {"rise", 3000}, {"risers", 18},
             {"going", 250}}},
           {"Railing.Create", "create_slab",
            {{"kind", "terrace"}, {"boundary", rect(0, 0, 3000, 3000)}, {"top", 0}, {"thickness", 200}, {"railing", {{"edges", {1}}}}}},
           {"ElementTransformUtils.RotateElements", "create_column",
            {{"position", pt(0, 0)}, {"width", 500}, {"depth", 500}, {"rotation", 45}}},
       }) {
    SCOPED_TRACE(k.tool);
    // The failure is set anew for each case and must not last: the stair at the end of this test
    // needs StairsRun.CreateStraightRun to work again.
    ASSERT_TRUE(ombix::testing::Control(host_.control).Post("/fail", {{"member", k.member}}));
    Json r = call("f-" + k.tool, k.tool, k.args);
    EXPECT_EQ(r["error"]["code"], "internal") << r.dump();
    EXPECT_THAT(r["error"]["message"].get<std::string>(), HasSubstr(k.member + " failed"));
    // The whole model is compared, ids included, so any leftover counts, such as a new type or a
    // helper level.
    EXPECT_EQ(model(), before);
    Json last = state(host_.control)["transactions"].back();
    EXPECT_EQ(last["status"], "rolled back") << last.dump();
  }
  // The stair that failed made no level for its head either; one that
  // works does, when no level is above its foot.
  ok("create_stair", {{"type", "u_shaped"}, {"turn", "right"}, {"origin", pt(0, 0)}, {"base", 0}, {"direction", 0}, {"width", 1000},
                      {"rise", 3000}, {"risers", 18}, {"going", 250}});
  // Ground and the level made for the stair's head.
  EXPECT_EQ(ofClass(model(), "Level").size(), 2u);
  auto stairs = ofClass(model(), "Stairs");
  ASSERT_EQ(stairs.size(), 1u);
  EXPECT_EQ(stairs[0]["runRisers"], Json({9, 9}));
  // The first flight covers y from -500 to 500. Going along x, right is towards negative y, so the
  // second flight lies from -1500 to -500.
  EXPECT_NEAR(num(stairs[0]["min"][1]), -1500, 1e-6);  // the second flight comes back on the right
}

TEST_F(RevitTools, DraftingClassesAndMaterialsInThePlanView) {
  ok("create_level", {{"name", "Ground"}, {"elevation", 0}});
  std::string wall = ok("create_wall", {{"start", pt(0, 0)}, {"end", pt(5000, 0)}, {"height", 3000}, {"thickness", 200}})["id"];

  // Layers are Revit line styles.
  Json layer = ok("create_layer", {{"name", "A-WALL"}, {"color", "#ff0000"}, {"linetype", "DASHED"}});
  EXPECT_EQ(layer["name"], "A-WALL");
  EXPECT_EQ(layer["created"], true);
  // The same name again updates the existing layer and does not add a second one, which "created"
  // reports as false.
  EXPECT_EQ(ok("create_layer", {{"name", "A-WALL"}, {"color", "#00ff00"}})["created"], false);
  auto styles = ofClass(model(), "GraphicsStyle");
  ASSERT_EQ(styles.size(), 1u);
  EXPECT_EQ(styles[0]["rgb"], "#00ff00");
  // DASHED became Revit's "Dash", and it is still there although the second call gave a colour and
  // no linetype.
  EXPECT_EQ(styles[0]["linePattern"], "Dash");
  Json badPattern = call("p-1", "create_layer", {{"name", "X"}, {"linetype", "ZIGZAG"}});
  EXPECT_EQ(badPattern["error"]["code"], "not_found") << badPattern.dump();
  // The unknown pattern must be found out before a style is kept: no layer "X" may be left over.
  EXPECT_EQ(ofClass(model(), "GraphicsStyle").size(), 1u);

  struct Case {
    std::string what, tool;
    Json args;
    std::function<void(const Json& made)> check;
  };
  // Order matters here as well: the square makes the layer A-GRID that later cases draw on, and
  // the queries below expect the ids in the order of drawing.
  std::vector<Case> cases = {
      {"open polyline with a half-circle bulge", "draw_polyline",
       {{"points", {pt(0, 0), pt(2000, 0), pt(2000, 1000)}}, {"bulges", {0, 1}}, {"layer", "A-WALL"}, {"color", "#0000ff"}},
       [&](const Json& e) {
         EXPECT_EQ(e["class"], "Group");
         // Three points of an open polyline give two segments, each an element of its own, held
         // together by a group whose id the tool returns.
         ASSERT_EQ(e["members"].size(), 2u);
         EXPECT_EQ(e["color"], "#0000ff");
         Json line = element(e["members"][0]), arc = element(e["members"][1]);
         EXPECT_EQ(line["class"], "DetailLine");
         EXPECT_NEAR(num(line["lengthMm"]), 2000, 1e-6);
         EXPECT_EQ(line["style"], "A-WALL");
         EXPECT_EQ(arc["class"], "DetailArc");
         // A bulge is the tangent of a quarter of the arc's angle, so 1 means 4 x 45° = 180°. The
         // chord from (2000, 0) to (2000, 1000) is then the diameter, and the radius is 500.
         EXPECT_NEAR(num(arc["radiusMm"]), 500, 1e-6);
         EXPECT_NEAR(num(arc["sweep"]), M_PI, 1e-9);
         EXPECT_NEAR(num(arc["lengthMm"]), 500 * M_PI, 1e-6);
       }},
      {"closed square on a new layer", "draw_polyline",
       {{"points", rect(0, 0, 1000, 1000)}, {"closed", true}, {"layer", "A-GRID"}},
       [&](const Json& e) {
         // Closing the outline adds the edge from the last point back to the first: four points,
         // four members.
         EXPECT_EQ(e["members"].size(), 4u);
         EXPECT_EQ(ofClass(model(), "GraphicsStyle").size(), 2u);  // the layer made on the way
       }},
      {"circle", "draw_circle", {{"center", pt(3000, 3000)}, {"radius", 750}, {"layer", "A-GRID"}},
       [&](const Json& e) {
         EXPECT_EQ(e["class"], "DetailArc");
         // A full circle of radius 750 is one arc of length 2π x 750. Its box starts at 3000 - 750
         // = 2250.
         EXPECT_NEAR(num(e["lengthMm"]), 1500 * M_PI, 1e-6);
         EXPECT_EQ(e["min"], Json({2250, 2250, 0}));
       }},
      {"text, centred and turned", "add_text",
       {{"position", pt(100, 200)}, {"text", "Hall / تالار"}, {"height", 300}, {"rotation", 90}, {"align", "center"}},
       [&](const Json& e) {
         EXPECT_EQ(e["class"], "TextNote");
         EXPECT_EQ(e["text"], "Hall / تالار");
         EXPECT_NEAR(num(e["sizeMm"]), 300, 1e-6);  // 3 mm printed at 1:100
         EXPECT_EQ(e["align"], "Center");
         EXPECT_NEAR(num(e["rotation"]), M_PI / 2, 1e-9);
       }},
      {"hatch by another program's pattern name", "add_hatch",
       {{"boundary", rect(0, 0, 2000, 1000)}, {"pattern", "ANSI31"}, {"layer", "A-GRID"}},
       [&](const Json& e) {
         EXPECT_EQ(e["class"], "FilledRegion");
         EXPECT_EQ(e["pattern"], "Diagonal up");
         EXPECT_NEAR(num(e["areaM2"]), 2, 1e-9);
         EXPECT_EQ(e["style"], "A-GRID");
       }},
  };
  std::map<std::string, std::string> made;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Json r = ok(k.tool, k.args);
    made[k.what] = r["id"];
    Json e = element(r["id"]);
    ASSERT_FALSE(e.is_null()) << r.dump();
    k.check(e);
  }
  Json noPattern = call("h-1", "add_hatch", {{"boundary", rect(0, 0, 10, 10)}, {"pattern", "NOSUCH"}});
  EXPECT_EQ(noPattern["error"]["code"], "not_found") << noPattern.dump();

  // One set of filters with the ids it must return. The ids are compared as a list, so their order
  // counts too.
  struct Query {
    Json args;
    std::vector<std::string> ids;
    bool truncated;
  };
  // The "within" box lets in what lies inside it: the hatch overlaps the box but is 2000 wide and
  // stays out. "truncated" tells whether matches were left over, so limit 1 with a single circle
  // is false and limit 2 of five entities is true.
  for (const auto& q : std::vector<Query>{
           {Json::object(), {made["open polyline with a half-circle bulge"], made["closed square on a new layer"], made["circle"],
                             made["text, centred and turned"], made["hatch by another program's pattern name"]}, false},
           {{{"kind", "polyline"}}, {made["open polyline with a half-circle bulge"], made["closed square on a new layer"]}, false},
           {{{"layer", "A-GRID"}}, {made["closed square on a new layer"], made["circle"], made["hatch by another program's pattern name"]}, false},
           {{{"within", {{"min", pt(-1, -1)}, {"max", pt(1001, 1001)}}}}, {made["closed square on a new layer"], made["text, centred and turned"]}, false},
           {{{"kind", "circle"}, {"limit", 1}}, {made["circle"]}, false},
           {{{"limit", 2}}, {made["open polyline with a half-circle bulge"], made["closed square on a new layer"]}, true},
       }) {
    SCOPED_TRACE(q.args.dump());
    Json r = ok("query_drawing", q.args);
    std::vector<std::string> got;
    for (const auto& e : r["entities"]) got.push_back(e["id"]);
    EXPECT_EQ(got, q.ids);
    EXPECT_EQ(r["truncated"], q.truncated);
  }

  // Layer and colour of drawn entities; undo puts them back.
  std::string circle = made["circle"];
  EXPECT_EQ(ok("modify_entities", {{"ids", {circle}}, {"action", "set_layer"}, {"layer", "A-WALL"}})["count"], 1);
  EXPECT_EQ(element(circle)["style"], "A-WALL");
  ok("modify_entities", {{"ids", {circle}}, {"action", "set_color"}, {"color", "#123456"}});
  EXPECT_EQ(element(circle)["color"], "#123456");
  EXPECT_EQ(ok("undo", {{"steps", 2}}, true)["undone"], 2);
  EXPECT_EQ(element(circle)["style"], "A-GRID");
  // The colour key must be gone again, not set to some default: the circle had no colour of its
  // own before.
  EXPECT_FALSE(element(circle).contains("color"));

  // Classes for IFC, and a material painted on the wall's top face.
  EXPECT_EQ(ok("classify", {{"ids", {wall}}, {"category", "wall"}, {"props", {{"Comments", "load-bearing"}, {"NoSuch", 1}}}})["classified"], 1);
  Json w = element(wall);
  EXPECT_EQ(w["ifc"], "IfcWall");
  EXPECT_EQ(ok("apply_material", {{"ids", {wall}}, {"material", {{"id", "brick"}, {"name", "Brick red"}, {"color", "#aa3322"}, {"opacity", 0.75}}},
                                  {"faces", "top"}})["applied"],
            1);
  w = element(wall);
  EXPECT_EQ(w["painted"], Json({{"top", "Brick red"}}));
  auto materials = ofClass(model(), "Material");
  ASSERT_EQ(materials.size(), 1u);
  EXPECT_EQ(materials[0]["rgb"], "#aa3322");
  // Revit stores transparency in percent where the tool takes opacity: 1 - 0.75 gives 25.
  EXPECT_EQ(materials[0]["transparency"], 25);
  // The same material without "faces" paints the whole wall, in place of the top alone.
  ok("apply_material", {{"ids", {wall}}, {"material", {{"id", "brick"}, {"name", "Brick red"}}}});
  EXPECT_EQ(element(wall)["painted"].size(), 6u);  // top, bottom and the four sides
  // The classification and the two paintings are one step each, so three steps also take the IFC
  // class away.
  EXPECT_EQ(ok("undo", {{"steps", 3}}, true)["undone"], 3);
  w = element(wall);
  EXPECT_FALSE(w.contains("painted")) << w.dump();
  EXPECT_FALSE(w.contains("ifc")) << w.dump();
}

// Gives finish_model a mix of data that Revit can hold and data it cannot, and checks both lists
// of the answer as well as the model itself.
TEST_F(RevitTools, FinishModelDoesWhatRevitHasAPlaceForAndSaysWhatItSkipped) {
  // Made at 100 on purpose: the call below names the same level at 0, so it has to be found by
  // name and moved, not made twice.
  ok("create_level", {{"name", "Ground floor"}, {"elevation", 100}});
  const Json before = model();
  Json r = ok("finish_model",
              {{"title", "Villa Arvel"}, {"description", "Two storeys."}, {"style", "modern"},
               {"location", {{"latitude", 35.6892}, {"longitude", 51.389}, {"address", "Tehran"}}}, {"northAngle", -12.5},
               {"plot", rect(-5000, -5000, 20000, 15000)},
               {"levels", {{{"id", "L1"}, {"name", "Ground floor"}, {"elevation", 0}}, {{"id", "L2"}, {"name", "First floor"}, {"elevation", 3000}}}},
               {"rooms", {{{"name", "Kitchen"}, {"level", "L2"}, {"bbox", {{"min", pt(0, 0)}, {"max", pt(4000, 3000)}}}},
                          {{"name", "Bedroom"}, {"level", "L2"}}}},
               {"switches", {{"sun", false}}}});
  std::vector<std::string> done = r["done"], skipped = r["skipped"];
  EXPECT_THAT(done, ::testing::Contains(HasSubstr("project name Villa Arvel")));
  EXPECT_THAT(done, ::testing::Contains("levels: 2 (1 made, 1 moved)"));
  EXPECT_THAT(done, ::testing::Contains("rooms: 1"));
  // Two plans, one for each level, and one 3D view.
  EXPECT_THAT(done, ::testing::Contains(HasSubstr("views: 3 made")));
  EXPECT_THAT(skipped, ::testing::Contains(HasSubstr("room Bedroom: no plan box")));
  EXPECT_THAT(skipped, ::testing::Contains("sun: switched off"));
  EXPECT_THAT(skipped, ::testing::Contains(HasSubstr("titleBlock: ")));
  EXPECT_THAT(skipped, ::testing::Contains(HasSubstr("description: ")));

  Json m = model();
  // For classes that must have exactly one element. If there is none it gives a null Json, so the
  // checks that follow fail one by one and the test runs on.
  auto one = [&](const std::string& cls) {
    auto all = ofClass(m, cls);
    EXPECT_EQ(all.size(), 1u) << cls;
    return all.empty() ? Json() : all[0];
  };
  EXPECT_EQ(one("ProjectInfo")["name"], "Villa Arvel");
  EXPECT_EQ(one("ProjectInfo")["address"], "Tehran");
  EXPECT_EQ(one("ProjectInfo")["lengthUnit"], "millimeters");
  EXPECT_NEAR(num(one("SiteLocation")["latitude"]), 35.6892, 1e-9);
  EXPECT_NEAR(num(one("SiteLocation")["longitude"]), 51.389, 1e-9);
  // The sign turns round: a north angle of -12.5 in the request is stored as +12.5.
  EXPECT_NEAR(num(one("ProjectLocation")["angle"]), 12.5, 1e-9);
  std::map<std::string, double> levels;
  for (const auto& l : ofClass(m, "Level")) levels[l["name"]] = num(l["elevation"]);
  // The whole map is compared, so an extra level would fail here just as a wrong elevation would.
  EXPECT_EQ(levels, (std::map<std::string, double>{{"First floor", 3000}, {"Ground floor", 0}}));
  auto rooms = ofClass(m, "Room");
  ASSERT_EQ(rooms.size(), 1u);
  EXPECT_EQ(rooms[0]["name"], "Kitchen");
  EXPECT_EQ(ofClass(m, "ViewPlan").size(), 3u);  // the first plan and one for each level
  EXPECT_EQ(ofClass(m, "View3D").size(), 1u);

  // One step: undo gives the project back.
  EXPECT_EQ(ok("undo", {{"steps", 1}}, true)["undone"], 1);
  // Compared with ids this time: undo removes what was made and sets the rest back, so unlike
  // after a deletion nothing comes back under a new id.
  EXPECT_EQ(model(), before);
}

TEST_F(RevitTools, RenderScenesExportsViewsAsPictures) {
  // No 3D view yet: no scenes unless named.
  Json none = ok("render_scenes", Json::object());
  // Having nothing to render is a success with an empty list, not an error.
  EXPECT_EQ(none["images"], Json::array());
  EXPECT_EQ(none["total"], 0);
  ok("create_level", {{"name", "Ground"}, {"elevation", 0}});
  ok("finish_model", {{"levels", {{{"id", "G"}, {"name", "Ground"}, {"elevation", 0}}}}, {"rooms", Json::array()}});  // makes a 3D view

  // Decodes an answer's picture, checks the PNG signature and gives the size written in the file
  // itself, so that the width and height the tool reports can be compared with the real picture.
  auto png = [](const Json& image) {
    std::string bytes = update::DecodeBase64(image["png"].get<std::string>()).value_or("");
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // Reads four bytes, highest first, or gives 0 when the data is too short. The casts matter
    // because a plain char may be negative, which would spoil the combined number.
    auto be = [&](size_t at) {
      return bytes.size() < at + 4 ? 0 : (uint8_t(bytes[at]) << 24 | uint8_t(bytes[at + 1]) << 16 | uint8_t(bytes[at + 2]) << 8 | uint8_t(bytes[at + 3]));
    };
    // The signature takes 8 bytes and the first chunk's length and type another 8, so the width
    // starts at byte 16 and the height at 20.
    return std::make_pair(be(16), be(20));
  };
  Json three = ok("render_scenes", {{"width", 640}, {"height", 480}});
  ASSERT_EQ(three["images"].size(), 1u) << three.dump().substr(0, 300);
  EXPECT_EQ(three["total"], 1);
  EXPECT_EQ(three["images"][0]["scene"], "{3D} 1");
  // Revit keeps the view's proportions: the width is as asked, the height follows.
  EXPECT_EQ(png(three["images"][0]), std::make_pair(640, 360));
  EXPECT_EQ(three["images"][0]["width"], 640);
  EXPECT_EQ(three["images"][0]["height"], 360);

  Json named = ok("render_scenes", {{"scenes", {"Level 1", "{3D} 1"}}, {"offset", 1}, {"limit", 1}});
  ASSERT_EQ(named["images"].size(), 1u);
  EXPECT_EQ(named["images"][0]["scene"], "{3D} 1");
  // The total counts the two named views before paging. Offset 1 and limit 1 then leave just the
  // second of them.
  EXPECT_EQ(named["total"], 2);
  // The width when the request gives none.
  EXPECT_EQ(png(named["images"][0]).first, 1600);
}

// Every request of the protocol corpus, its ids pointed at elements of the
// model: each is answered, and each answer passed the helper's validation.
TEST_F(RevitTools, EveryRequestOfTheProtocolCorpusIsAnswered) {
  std::string level = ok("create_level", {{"name", "Base"}, {"elevation", 0}})["id"];
  // A stock of eight walls to stand in for the ids in the corpus, which belong to no element of
  // this model.
  std::vector<std::string> walls;
  for (int i = 0; i < 8; i++)
    walls.push_back(ok("create_wall", {{"start", pt(0, i * 1000)}, {"end", pt(5000, i * 1000)}, {"height", 3000}, {"thickness", 200}})["id"]);
  // What Revit refuses of the corpus, and why.
  const std::map<std::string, std::string> refused = {
      {"15_export_default.json", "invalid_args"},  // Revit writes no .skp
      {"37_render_scenes.json", "not_found"},      // scenes of a SketchUp model: no such views here
  };
  std::vector<fs::path> files;
  // The environment has to name the source tree in OMBIX_SOURCE_DIR, because the corpus is read
  // from there and not from the build.
  for (const auto& f : fs::directory_iterator(fs::path(std::getenv("OMBIX_SOURCE_DIR")) / "src/protocol/testdata/requests")) files.push_back(f.path());
  // A directory is listed in no fixed order. Sorting makes the numbered files run in sequence,
  // which matters because all of them change the same model.
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 29u);
  std::set<std::string> tools;
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    Json req = base::json::Parse(base::ReadFile(f.string()).value_or("")).value_or(Json());
    // A file that cannot be read or parsed ends up as null and stops the test here, with its name
    // in the trace.
    ASSERT_TRUE(req.is_object());
    Json args = req["args"];
    if (args.contains("levelId")) args["levelId"] = level;
    if (args.contains("wallId")) args["wallId"] = walls.front();
    if (args.contains("ids")) {
      // The number of ids stays as in the file. Deletions take walls from the end and drop them
      // from the stock, the other tools take from the front, so later requests still find theirs.
      // Deleting two of eight uses walls[7] and walls[6] and leaves six.
      size_t n = args["ids"].size();
      Json ids = Json::array();
      for (size_t i = 0; i < n; i++) ids.push_back(req["tool"] == "delete_entities" ? walls[walls.size() - 1 - i] : walls[i]);
      if (req["tool"] == "delete_entities") walls.resize(walls.size() - n);
      args["ids"] = ids;
    }
    // Sent as confirmed, so that tools which ask for confirmation run too.
    Json r = call(req["id"], req["tool"], args, true);
    tools.insert(req["tool"].get<std::string>());
    auto it = refused.find(f.filename().string());
    if (it != refused.end()) {
      EXPECT_EQ(r["error"]["code"], it->second) << r.dump();
    } else {
      EXPECT_EQ(r["ok"], true) << r.dump().substr(0, 600);
    }
  }
  // The 29 tools that the add-in announces in its hello. A tool without a request in the corpus
  // would make this smaller.
  EXPECT_EQ(tools.size(), 29u);
}

// Batches come from the test's own hub: the helper never batches to Revit.
TEST_F(RevitAddin, ABatchRunsAsOneStepAndAFailingItemLeavesTheModelAsItWas) {
  auto v = protocol::New();
  ASSERT_TRUE(v) << v.error().Text();
  // The hub must be listening before revitAt, which writes its port into the bridge file that the
  // add-in reads.
  ScriptedHub hub;
  Started host = revitAt(hub);
  ASSERT_TRUE(host.peer);
  auto c = hub.accept();
  ASSERT_TRUE(c);
  // The add-in's auth line. It is answered with "ok", and the hello after it has to be read as
  // well, or it would be taken for the answer to the first request.
  readLine(*c);
  ASSERT_TRUE(c->Write("{\"type\":\"ok\"}\n", 10s));
  readLine(*c);

  auto request = [](const std::string& id, const std::string& tool, const Json& args) {
    return Json({{"v", 1}, {"id", id}, {"app", "revit"}, {"tool", tool}, {"args", args}});
  };
  // Sends a batch; its answer, every item of which the helper accepts.
  auto batch = [&](const std::vector<Json>& items) {
    Json line = Json::array();
    for (const auto& i : items) line.push_back(i);
    Json answer = exchangeLine(*c, line.dump());
    EXPECT_TRUE(answer.is_array() && answer.size() == items.size()) << answer.dump();
    // Answers belong to requests by position. Both sizes limit the loop, so a short answer fails
    // the check above without reading past its end.
    for (size_t i = 0; i < items.size() && i < answer.size(); i++) {
      auto req = v->ParseRequest(items[i].dump());
      EXPECT_TRUE(req) << req.error().Message;
      // The answer is checked against its parsed request, so there is nothing to check it with
      // when the request itself was refused.
      if (!req) continue;
      auto parsed = v->ParseResponse(answer[i].dump(), &*req);
      EXPECT_TRUE(parsed) << parsed.error().Message << ": " << answer[i].dump();
    }
    return answer;
  };

  Json level = exchangeLine(*c, request("l-1", "create_level", {{"name", "Ground"}, {"elevation", 0}}).dump());
  ASSERT_EQ(level["ok"], true) << level.dump();
  Json first = batch({request("b-1", "create_wall", {{"start", pt(0, 0)}, {"end", pt(4000, 0)}, {"height", 2800}, {"thickness", 200}}),
                      request("b-2", "create_column", {{"position", pt(0, 0)}, {"width", 400}, {"depth", 400}}),
                      request("b-3", "create_beam", {{"start", pt(0, 0)}, {"end", pt(4000, 0)}, {"width", 300}, {"depth", 500}}),
                      request("b-4", "create_footing", {{"boundary", rect(-600, -600, 600, 600)}, {"depth", 600}}),
                      request("b-5", "create_room", {{"name", "Hall"}, {"boundary", rect(0, 0, 4000, 3000)}}),
                      request("b-6", "add_dimension", {{"start", pt(0, 0)}, {"end", pt(4000, 0)}}),
                      request("b-7", "list_entities", {{"kind", "column"}}),
                      request("b-8", "get_geometry_summary", Json::object())});
  for (const auto& a : first) EXPECT_EQ(a["ok"], true) << a.dump();
  // The list comes after the column in the same batch and already shows it: later items see what
  // earlier ones did.
  EXPECT_EQ(first[6]["result"]["total"], 1);
  EXPECT_EQ(first[7]["result"]["counts"]["footing"], 1);
  const Json before = model(host.control);

  // An item that fails (a level that is not there): the items before it
  // are rolled back with it, those after it never run.
  Json second = batch({request("c-1", "create_wall", {{"start", pt(0, 5000)}, {"end", pt(4000, 5000)}, {"height", 2800}, {"thickness", 200}}),
                       request("c-2", "create_column", {{"levelId", "424242"}, {"position", pt(0, 5000)}, {"width", 400}, {"depth", 400}}),
                       request("c-3", "create_beam", {{"start", pt(0, 5000)}, {"end", pt(4000, 5000)}, {"width", 300}, {"depth", 500}})});
  // The wall itself worked but was taken back, so its answer is a conflict that names c-2, the
  // item at fault. outcomeUnknown is false because the rollback settles what became of it.
  EXPECT_EQ(second[0]["error"]["code"], "conflict") << second.dump();
  EXPECT_THAT(second[0]["error"]["message"].get<std::string>(), HasSubstr("c-2"));
  EXPECT_EQ(second[0]["error"]["details"]["outcomeUnknown"], false);
  EXPECT_EQ(second[1]["error"]["code"], "not_found");
  // The item after the failure was never started, which the message says; the code it gets is
  // "timeout".
  EXPECT_EQ(second[2]["error"]["code"], "timeout");
  EXPECT_EQ(second[2]["error"]["message"], "the batch stopped before this action ran");
  EXPECT_EQ(model(host.control), before);
  Json group, transactions = state(host.control)["transactions"];
  // Keeps the last group of that name. The batch that failed is the later one, so its group is the
  // one checked.
  for (const auto& t : transactions)
    if (t["name"] == "group: Ombix: batch") group = t;
  EXPECT_EQ(group["status"], "rolled back") << transactions.dump();

  // Undo reaches only what was kept: the level and the first batch's changes.
  Json undo = exchangeLine(*c, Json({{"v", 1}, {"id", "u-1"}, {"app", "revit"}, {"tool", "undo"}, {"args", {{"steps", 10}}}, {"confirmed", true}}).dump());
  // Ten steps are asked for and seven exist: the level and the six items of the first batch that
  // made something. Its list and summary add none, and neither does the batch that was rolled
  // back.
  EXPECT_EQ(undo["result"]["undone"], 7) << undo.dump();  // level, wall, column, beam, footing, room, dimension
}

}  // namespace
}  // namespace ombix::cmd::e2e
