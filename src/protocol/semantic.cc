/*
 * Judges one tool call's arguments by rules that span several fields and returns the message of
 * the first rule broken, or an empty string. semantic picks a rule by tool name and hands names it
 * doesn't list to draftingRule, which accepts the ones it doesn't know either. The rules read JSON
 * through small accessors that turn absent or mistyped fields into null or a neutral value, and
 * the geometric ones build on planPoint. Since the first failure returns, the order of checks
 * inside a rule decides which message the caller sees.
 */
#include "protocol/semantic.h"

#include <cmath>
#include <limits>
#include <set>
#include <string_view>
#include <unordered_set>

#include "base/text.h"

namespace ombix::protocol {

using base::json::Value;

namespace {

// The rules read every value defensively, though the schema has passed: a
// missing or non-numeric number reads as 0, and a rule that needs a list or
// an object skips what is not one.

const Value* get(const Value& obj, std::string_view name) {
  // The result points into obj, so it lasts only as long as obj does. A key holding JSON null
  // still yields a pointer, so presence and type are separate questions.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

// Callers can't tell an absent number from a real 0: a roof without pitch fails its minimum, while
// a stair without risers skips its check.
double num(const Value& obj, std::string_view name) {
  const Value* v = get(obj, name);
  return v && v->is_number() ? v->get<double>() : 0;
}

const Value* list(const Value& obj, std::string_view name) {
  const Value* v = get(obj, name);
  return v && v->is_array() ? v : nullptr;
}

const Value* object(const Value& obj, std::string_view name) {
  const Value* v = get(obj, name);
  return v && v->is_object() ? v : nullptr;
}

std::string text(const Value& obj, std::string_view name) {
  const Value* v = get(obj, name);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool isTrue(const Value& obj, std::string_view name) {
  const Value* v = get(obj, name);
  return v && v->is_boolean() && v->get<bool>();
}

// x and y are written only on success, so callers must test the result before reading them.
bool planPoint(const Value* p, double* x, double* y) {
  if (!p || !p->is_object()) return false;
  const Value* vx = get(*p, "x");
  const Value* vy = get(*p, "y");
  if (!vx || !vy || !vx->is_number() || !vy->is_number()) return false;
  *x = vx->get<double>();
  *y = vy->get<double>();
  return true;
}

// The signed area by the shoelace formula; not a number when a point is not
// a plan point. An empty list has none.
double area(const Value& points) {
  if (!points.is_array() || points.empty()) return 0;
  double sum = 0;
  std::size_t n = points.size();
  // The modulo pairs the last point with the first, closing the outline. For (0,0), (6000,0),
  // (6000,4000), (0,4000) the terms are 0, 24000000, 24000000 and 0, giving 24000000 after
  // halving; the reverse direction gives the same size with a minus sign.
  for (std::size_t i = 0; i < n; ++i) {
    double x0, y0, x1, y1;
    if (!planPoint(&points[i], &x0, &y0) || !planPoint(&points[(i + 1) % n], &x1, &y1))
      return std::numeric_limits<double>::quiet_NaN();
    sum += x0 * y1 - x1 * y0;
  }
  return sum / 2;
}

// Exact comparison with no tolerance, so points 0.001 apart differ. A point that can't be read
// equals nothing, which lets rules pass when an end is missing.
bool samePoint(const Value* a, const Value* b) {
  double ax, ay, bx, by;
  if (!planPoint(a, &ax, &ay) || !planPoint(b, &bx, &by)) return false;
  return ax == bx && ay == by;
}

// Four points whose edges all run along the x or the y axis, with two x
// values and two y values.
bool axisRectangle(const Value& points) {
  if (!points.is_array() || points.size() != 4) return false;
  std::set<double> xs, ys;
  for (std::size_t i = 0; i < 4; ++i) {
    double x0, y0, x1, y1;
    if (!planPoint(&points[i], &x0, &y0) || !planPoint(&points[(i + 1) % 4], &x1, &y1)) return false;
    // Exactly one coordinate may change along an edge. Both equal means a repeated point, both
    // different a slanted edge.
    if ((x0 == x1) == (y0 == y1)) return false;
    xs.insert(x0);
    ys.insert(y0);
  }
  // This rejects four points along one line, but a path that retraces itself, such as (0,0),
  // (1,0), (1,1), (1,0), still qualifies. Its area is 0, so roofRule has to test the area first.
  return xs.size() == 2 && ys.size() == 2;
}

bool repeats(const Value& ids) {
  if (!ids.is_array()) return false;
  // The views borrow the strings inside ids, which stay unchanged during the loop, so nothing is
  // copied.
  std::unordered_set<std::string_view> seen;
  for (const auto& id : ids) {
    if (!id.is_string()) continue;
    if (!seen.insert(id.get_ref<const std::string&>()).second) return true;
  }
  return false;
}

// Stands in for a missing value by reference. The shared array is never freed, so the reference
// stays valid even during program exit.
const Value& orEmpty(const Value* v) {
  static const Value* empty = new Value(Value::array());
  return v ? *v : *empty;
}

// A missing list counts as zero area, so rules with an optional outline must test the pointer
// first. NaN compares unequal to 0, so an outline with an unreadable point passes.
bool zeroArea(const Value* points) { return area(orEmpty(points)) == 0; }

std::string idsRule(const Value& args) {
  const Value* ids = list(args, "ids");
  if (ids && repeats(*ids)) return "ids: ids must not repeat";
  return {};
}

std::string slabRule(const Value& args) {
  const Value* boundary = list(args, "boundary");
  // Here a missing boundary is a fault too, unlike in create_room.
  if (zeroArea(boundary)) return "boundary: boundary must enclose an area";
  if (const Value* railing = object(args, "railing")) {
    // Edge i starts at point i, so valid indices stop below the point count. Fractions are cut off
    // first: with 4 points, 3.9 becomes 3 and passes, while 4 fails.
    double points = boundary ? static_cast<double>(boundary->size()) : 0;
    if (const Value* edges = list(*railing, "edges")) {
      for (const auto& e : *edges)
        if (e.is_number() && std::trunc(e.get<double>()) >= points)
          return "railing.edges: a railing edge is not an edge of the boundary";
    }
  }
  return {};
}

std::string roofRule(const Value& args) {
  const Value* outline = list(args, "outline");
  if (zeroArea(outline)) return "outline: outline must enclose an area";
  const Value* type = get(args, "type");
  // Only the exact string "flat" escapes the pitched rules; a missing or mistyped type counts as
  // pitched.
  bool pitched = !(type && type->is_string() && type->get_ref<const std::string&>() == "flat");
  if (pitched && !axisRectangle(orEmpty(outline))) return "outline: a pitched roof needs an axis-aligned rectangle";
  if (pitched && num(args, "pitch") < 5) return "pitch: a pitched roof needs a pitch of at least 5 degrees";
  return {};
}

std::string stairRule(const Value& args) {
  double risers = num(args, "risers");
  // Guards the division. Both limits are inclusive: 2500 / 10 = 250 passes, 2800 / 10 = 280 is too
  // high and 2800 / 30, about 93, too low.
  if (risers > 0) {
    double each = num(args, "rise") / risers;
    if (each > 250 || each < 100) return "risers: each riser must be 100 to 250 mm (rise / risers)";
  }
  return {};
}

std::string exportRule(const Value& args) {
  const Value* f = get(args, "filename");
  if (f && f->is_string() && f->get_ref<const std::string&>().find("..") != std::string::npos)
    return "filename: filename must not contain \"..\"";
  return {};
}

bool blank(const std::string& s) {
  // Steps by the byte length DecodeRune reports, so multi-byte spaces such as U+3000 are
  // recognised. An empty string is blank.
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n;
    char32_t r = base::DecodeRune(s, i, &n);
    if (!base::IsSpaceRune(r)) return false;
    i += n;
  }
  return true;
}

std::string textRule(const Value& args) {
  const Value* t = get(args, "text");
  if (t && t->is_string() && blank(t->get_ref<const std::string&>())) return "text: text must not be blank";
  return {};
}

std::string polylineRule(const Value& args) {
  const Value* points = list(args, "points");
  if (!points) return {};
  std::size_t n = points->size();
  // Written as i + 1 < n because n - 1 would wrap around for an empty list.
  for (std::size_t i = 0; i + 1 < n; ++i)
    if (samePoint(&(*points)[i], &(*points)[i + 1])) return "points: consecutive points must differ";
  bool closed = isTrue(args, "closed");
  // Comes before the first-point test so that two points marked closed get the message about the
  // count.
  if (closed && n < 3) return "points: a closed polyline needs at least three points";
  if (closed && n > 0 && samePoint(&(*points)[0], &(*points)[n - 1]))
    return "points: a closed polyline must not repeat its first point";
  if (const Value* bulges = list(args, "bulges")) {
    // Closing adds the segment from last point to first: three points make 3 segments when closed
    // and 2 when open.
    std::size_t segments = closed ? n : (n > 0 ? n - 1 : 0);
    if (bulges->size() != segments) return "bulges: give one bulge per segment";
  }
  return {};
}

std::string queryRule(const Value& args) {
  if (const Value* within = object(args, "within")) {
    // A missing corner or coordinate reads as 0. With only max x = 10 given, x passes as 0 < 10
    // but y fails as 0 >= 0.
    const Value& min = orEmpty(object(*within, "min"));
    const Value& max = orEmpty(object(*within, "max"));
    if (num(min, "x") >= num(max, "x") || num(min, "y") >= num(max, "y"))
      return "within: within needs min below max on x and y";
  }
  return {};
}

// What each action of "modify_entities" needs.
struct ActionNeeds {
  std::string_view action;
  // An action with one need leaves the second slot empty, and modifyRule skips it.
  std::string_view needs[2];
};
// The message in modifyRule spells out this table by hand, so the two must change together.
constexpr ActionNeeds kActions[] = {
    {"move", {"vector", {}}},  {"copy", {"vector", {}}},  {"rotate", {"base", "angle"}},
    {"scale", {"base", "factor"}}, {"mirror", {"axis", {}}}, {"set_layer", {"layer", {}}},
    {"set_color", {"color", {}}},
};

std::string modifyRule(const Value& args) {
  if (auto r = idsRule(args); !r.empty()) return r;
  std::string action = text(args, "action");
  for (const auto& a : kActions) {
    if (a.action != action) continue;
    // Only presence is tested, so a null angle satisfies rotate. An action without a row matches
    // nothing and passes.
    for (std::string_view need : a.needs)
      if (!need.empty() && !get(args, need))
        return "action: move and copy need vector, rotate base and angle, scale base and factor, mirror axis, "
               "set_layer layer, set_color color";
  }
  // Runs whatever the action is, so a move carrying a degenerate axis is refused as well.
  if (const Value* axis = object(args, "axis"))
    if (samePoint(get(*axis, "start"), get(*axis, "end"))) return "axis: the mirror axis needs two different points";
  return {};
}

std::string componentRule(const Value& args) {
  if (const Value* size = object(args, "size")) {
    for (std::string_view axis : {"x", "y", "z"}) {
      const Value* v = get(*size, axis);
      if (v && v->is_number() && v->get<double>() <= 0) return "size: size must be positive on each axis";
    }
  }
  const Value* parts = list(args, "parts");
  if (parts) {
    // All boxes are checked before any material, so a bad box late in the list is reported ahead
    // of an unlisted material earlier on. Boxes lacking min or max are skipped.
    for (const auto& part : *parts) {
      if (!part.is_object() || text(part, "shape") != "box") continue;
      const Value* min = object(part, "min");
      const Value* max = object(part, "max");
      if (!min || !max) continue;
      for (std::string_view axis : {"x", "y", "z"}) {
        const Value* lo = get(*min, axis);
        const Value* hi = get(*max, axis);
        if (lo && hi && lo->is_number() && hi->is_number() && lo->get<double>() >= hi->get<double>())
          return "parts: every box needs min below max on each axis";
      }
    }
    std::unordered_set<std::string> listed;
    if (const Value* materials = list(args, "materials"))
      for (const auto& m : *materials)
        if (const Value* id = get(m, "id"); id && id->is_string()) listed.insert(id->get<std::string>());
    for (const auto& part : *parts) {
      if (!part.is_object()) continue;
      // Applies to every shape. A part without a material is looked up under an empty name and so
      // fails against a list of named materials.
      if (!listed.count(text(part, "material"))) return "materials: every part material must be listed in materials";
    }
  }
  return {};
}

std::string finishRule(const Value& args) {
  if (const Value* plot = list(args, "plot"); plot && zeroArea(plot)) return "plot: plot must enclose an area";
  const Value* rooms = list(args, "rooms");
  if (!rooms) return {};
  // A bbox is judged only when all four coordinates are numbers. This pass covers every room
  // before levels are looked at, so bbox faults are reported first.
  for (const auto& room : *rooms) {
    const Value* bbox = object(room, "bbox");
    if (!bbox) continue;
    const Value* min = object(*bbox, "min");
    const Value* max = object(*bbox, "max");
    if (!min || !max) continue;
    const Value* x0 = get(*min, "x");
    const Value* y0 = get(*min, "y");
    const Value* x1 = get(*max, "x");
    const Value* y1 = get(*max, "y");
    if (!x0 || !y0 || !x1 || !y1 || !x0->is_number() || !y0->is_number() || !x1->is_number() || !y1->is_number())
      continue;
    if (x0->get<double>() >= x1->get<double>() || y0->get<double>() >= y1->get<double>())
      return "rooms: every room bbox needs min below max";
  }
  std::unordered_set<std::string> levels;
  if (const Value* list_ = list(args, "levels"))
    for (const auto& l : *list_)
      if (const Value* id = get(l, "id"); id && id->is_string()) levels.insert(id->get<std::string>());
  for (const auto& room : *rooms) {
    if (!room.is_object()) continue;
    if (!levels.count(text(room, "level"))) return "rooms: every room level must be listed in levels";
  }
  return {};
}

// The drafting tools of the 2D drawing programs.
std::string draftingRule(std::string_view tool, const Value& args) {
  if (tool == "add_text") return textRule(args);
  if (tool == "draw_polyline") return polylineRule(args);
  if (tool == "query_drawing") return queryRule(args);
  if (tool == "delete_entities") return idsRule(args);
  if (tool == "modify_entities") return modifyRule(args);
  if (tool == "add_hatch") {
    // An absent boundary passes; only one that is given must enclose an area.
    const Value* b = list(args, "boundary");
    if (b && zeroArea(b)) return "boundary: boundary must enclose an area";
  }
  return {};
}

}  // namespace

std::string semantic(std::string_view tool, const Value& argsIn) {
  static const Value* empty = new Value(Value::object());
  // Replacing a non-object with an empty object lets rules report what is missing: create_slab
  // then complains about its boundary, while create_wall passes.
  const Value& args = argsIn.is_object() ? argsIn : *empty;
  if (tool == "create_wall" || tool == "create_beam" || tool == "add_dimension") {
    if (samePoint(get(args, "start"), get(args, "end"))) return "end: start and end must differ";
    return {};
  }
  if (tool == "create_room" || tool == "create_footing") {
    const Value* b = list(args, "boundary");
    if (b && zeroArea(b)) return "boundary: boundary must enclose an area";
    return {};
  }
  if (tool == "create_slab") return slabRule(args);
  if (tool == "create_roof") return roofRule(args);
  if (tool == "create_stair") return stairRule(args);
  if (tool == "export") return exportRule(args);
  if (tool == "classify") return idsRule(args);
  if (tool == "place_component") return componentRule(args);
  if (tool == "finish_model") return finishRule(args);
  return draftingRule(tool, args);
}

}  // namespace ombix::protocol
