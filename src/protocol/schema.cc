/*
 * Turns a JSON schema into linked nodes once, then walks those nodes beside a value to accept it
 * or name its first breach. compile recurses over the JSON and keeps pointers into it, so the JSON
 * and its nodes share one heap object that must stay unchanged. check is the centre of the walk:
 * it hands objects, numbers and alternatives to helpers, which call back into it for nested
 * values. A null Violation pointer asks for pass or fail only; Schema::Check runs that pass first
 * and walks again with a report only after a failure. Regular expressions come from a
 * mutex-guarded cache shared by the whole process.
 */
#include "protocol/schema.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <mutex>

#include "base/mutex.h"
#include "base/text.h"
#include "protocol/schema_internal.h"

namespace ombix::protocol {

namespace detail {

namespace {

// "description", "title" and "default" are listed although compile never reads them: being listed
// is what keeps a schema that carries them from being refused by badKeyword.
constexpr std::array<std::string_view, 20> kKeywords = {
    "type",    "properties", "required",         "additionalProperties", "items",     "minItems",  "maxItems",
    "enum",    "const",      "minimum",          "maximum",              "exclusiveMinimum", "exclusiveMaximum",
    "minLength", "maxLength", "pattern",         "anyOf",                "description", "title",   "default"};

bool isKeyword(std::string_view name) {
  return std::find(kKeywords.begin(), kKeywords.end(), name) != kKeywords.end();
}

// An unknown name gives kNone, which kindMatches refuses for any value, so {"type":"float"} fails
// even for 1.
Kind kindNamed(std::string_view name) {
  if (name == "null") return Kind::kNull;
  if (name == "boolean") return Kind::kBoolean;
  if (name == "integer") return Kind::kInteger;
  if (name == "number") return Kind::kNumber;
  if (name == "object") return Kind::kObject;
  if (name == "array") return Kind::kArray;
  if (name == "string") return Kind::kString;
  return Kind::kNone;
}

Kind kindOf(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return Kind::kNull;
    case Value::value_t::boolean: return Kind::kBoolean;
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return Kind::kInteger;
    case Value::value_t::number_float: {
      double d = v.get<double>();
      // A float with no fraction counts as an integer: 3.0 equals its floor and gives kInteger,
      // 3.5 gives kNumber. The finite test comes first because infinity also equals its own floor.
      return std::isfinite(d) && std::floor(d) == d ? Kind::kInteger : Kind::kNumber;
    }
    case Value::value_t::object: return Kind::kObject;
    case Value::value_t::array: return Kind::kArray;
    case Value::value_t::string: return Kind::kString;
    default: return Kind::kNone;
  }
}

bool kindMatches(Kind want, Kind have) {
  // This test must precede the equality test, or an unknown type name would match a value whose
  // own kind is kNone.
  if (want == Kind::kNone) return false;
  if (want == have) return true;
  // Widening goes one way: an integer satisfies "number", but 3.5 does not satisfy "integer".
  return want == Kind::kNumber && have == Kind::kInteger;
}

// A limit of another JSON type is treated as absent, so "minimum":"5" limits nothing. Integers are
// converted to double, the form in which limits are stored and compared.
std::optional<double> numberMember(const Value& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// The one member of node named name, or null.
const Value* member(const Value& obj, const char* name) {
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

const Prop* Node::findProperty(std::string_view name) const {
  // The binary search relies on properties being sorted by name, so compile sorts them before its
  // first call here.
  auto it = std::lower_bound(properties.begin(), properties.end(), name,
                             [](const Prop& p, std::string_view n) { return std::string_view(p.name) < n; });
  if (it == properties.end() || it->name != name) return nullptr;
  return &*it;
}

const Node* Compiled::compile(const Value& v) {
  if (!v.is_object()) return nullptr;
  // n stays valid while compile recurses and appends more nodes, because a deque does not move its
  // elements on emplace_back. With a vector, this reference and the node pointers already handed
  // out would dangle.
  Node& n = nodes.emplace_back();
  n.src = &v;
  for (auto it = v.begin(); it != v.end(); ++it) {
    // Keeping the smallest unknown name makes the reported keyword independent of the order in
    // which members are visited.
    if (!isKeyword(it.key()) && (!n.badKeyword || it.key() < *n.badKeyword)) n.badKeyword = it.key();
  }
  if (const Value* a = member(v, "anyOf"); a && a->is_array()) {
    n.hasAnyOf = true;
    // Null results are stored too, so positions in n.anyOf match the positions in the schema's
    // list and those kept in dispatch.
    for (const auto& b : *a) n.anyOf.push_back(compile(b));
  }
  if (const Value* t = member(v, "type"); t && t->is_string()) {
    n.hasType = true;
    n.typeName = t->get<std::string>();
    n.type = kindNamed(n.typeName);
  }
  // The pointer separates a missing "const" from "const":null: the first is a null pointer, the
  // second points at a JSON null that the value must equal.
  n.constValue = member(v, "const");
  if (const Value* e = member(v, "enum"); e && e->is_array()) {
    // Set even for an empty list, so "enum":[] refuses each value instead of being ignored.
    n.hasEnum = true;
    for (const auto& x : *e) n.enumValues.push_back(&x);
  }
  n.minimum = numberMember(v, "minimum");
  n.maximum = numberMember(v, "maximum");
  n.exclusiveMinimum = numberMember(v, "exclusiveMinimum");
  n.exclusiveMaximum = numberMember(v, "exclusiveMaximum");
  if (const Value* r = member(v, "required"); r && r->is_array()) {
    for (const auto& x : *r)
      if (x.is_string()) n.required.push_back(x.get<std::string>());
    std::sort(n.required.begin(), n.required.end());
    // Duplicates must go because checkObject compares a count of members found with
    // required.size(). With ["b","a","a"] left as three names, an object holding both members
    // would count 2 and fail; here the list becomes ["a","b"].
    n.required.erase(std::unique(n.required.begin(), n.required.end()), n.required.end());
  }
  if (const Value* p = member(v, "properties"); p && p->is_object()) {
    n.hasProperties = true;
    for (auto it = p->begin(); it != p->end(); ++it) {
      Prop prop;
      prop.name = it.key();
      prop.node = compile(it.value());
      n.properties.push_back(std::move(prop));
    }
    // Both findProperty below and the byte order of names in consts and discriminators depend on
    // this sort.
    std::sort(n.properties.begin(), n.properties.end(), [](const Prop& a, const Prop& b) { return a.name < b.name; });
  }
  // Required members listed as schemas are counted while the members are
  // visited; the others are looked up by name.
  for (auto& p : n.properties)
    p.required = p.node && std::binary_search(n.required.begin(), n.required.end(), p.name);
  for (const auto& name : n.required) {
    // A listed property whose entry is not an object schema counts as outside as well. For
    // required ["a","b"] with properties {"a":{},"b":5}, requiredOutside is ["b"] and checkObject
    // must count exactly one member.
    const Prop* p = n.findProperty(name);
    if (!p || !p->node) n.requiredOutside.push_back(name);
  }
  if (const Value* ap = member(v, "additionalProperties")) {
    // Only false and an object schema change anything; true or a value of another type leaves
    // kAdmit in place.
    if (ap->is_boolean() && !ap->get<bool>()) {
      n.additional = Node::Additional::kForbid;
    } else if (ap->is_object()) {
      n.additional = Node::Additional::kCheck;
      n.additionalNode = compile(*ap);
    }
  }
  n.minItems = numberMember(v, "minItems");
  n.maxItems = numberMember(v, "maxItems");
  if (const Value* i = member(v, "items"); i && i->is_object()) {
    n.hasItems = true;
    n.items = compile(*i);
  }
  n.minLength = numberMember(v, "minLength");
  n.maxLength = numberMember(v, "maxLength");
  if (const Value* p = member(v, "pattern"); p && p->is_string()) {
    n.hasPattern = true;
    n.pattern = p->get<std::string>();
    // The pointer refers to an object owned by the cache, not by this node. It may be null here,
    // which does not fail the compile; the schema is then refused when a string is checked.
    n.re = Pattern(n.pattern);
  }
  for (const auto& p : n.properties) {
    // A property schema with "anyOf" is passed over because check ignores its "const", so that
    // constant must not refuse or identify a value.
    if (!p.node || p.node->hasAnyOf || !p.node->constValue) continue;
    n.consts.emplace_back(p.name, p.node->constValue);
    if (p.name != "v" && p.name != "ok") n.discriminators.emplace_back(p.name, p.node->constValue);
  }

  // Alternatives that all fix one member to a text of their own are chosen
  // by that text: every other branch would fail on that member and cannot
  // discriminate the value either, so skipping them changes nothing.
  if (n.hasAnyOf && n.anyOf.size() > 1) {
    const Node* first = n.anyOf[0];
    if (first && !first->hasAnyOf) {
      // Candidates are tried in byte order of their names, and the first name that each branch
      // fixes to a string becomes the dispatch key. Later candidates are not looked at.
      for (const auto& [name, c] : first->discriminators) {
        if (!c->is_string()) continue;
        bool all = true;
        for (const Node* b : n.anyOf) {
          if (!b || b->hasAnyOf) {
            all = false;
            break;
          }
          auto it = std::find_if(b->discriminators.begin(), b->discriminators.end(),
                                 [&](const auto& d) { return d.first == name; });
          if (it == b->discriminators.end() || !it->second->is_string()) {
            all = false;
            break;
          }
        }
        if (!all) continue;
        n.dispatchName = name;
        // Walking branches by position keeps each list ascending, so chosen branches are tried in
        // schema order. Three branches with "tool" fixed to "a", "b", "a" give dispatch a -> [0,
        // 2] and b -> [1].
        for (std::size_t i = 0; i < n.anyOf.size(); ++i) {
          const Node* b = n.anyOf[i];
          for (const auto& d : b->discriminators)
            if (d.first == name) n.dispatch[d.second->get<std::string>()].push_back(i);
        }
        break;
      }
    }
  }
  return &n;
}

// --- equality ---------------------------------------------------------------

namespace {

bool equalText(const std::string& a, const std::string& b) {
  if (a == b) return true;
  // Two valid but different texts can be refused without writing them out; only a text with
  // invalid bytes needs the slower comparison.
  if (base::ValidUTF8(a) && base::ValidUTF8(b)) return false;
  // The writer replaces invalid bytes, so texts that differ only there
  // read the same.
  std::string x, y;
  base::json::AppendString(x, a);
  base::json::AppendString(y, b);
  return x == y;
}

}  // namespace

bool Equal(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    // Integers a double holds exactly and every double write as the double
    // they are, so equal texts are equal doubles (0 and -0 both write 0).
    if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() && b.is_number_unsigned()) {
      auto x = a.get<std::uint64_t>(), y = b.get<std::uint64_t>();
      // Different integers are not refused yet, since they may still write alike: 9007199254740993
      // and 9007199254740992 round to the same double. Pairs of one signed and one unsigned
      // integer also go on to the text comparison.
      if (x == y) return true;
    } else if (!a.is_number_unsigned() && !b.is_number_unsigned()) {
      if (a.get<std::int64_t>() == b.get<std::int64_t>()) return true;
    }
    return base::json::Write(a) == base::json::Write(b);
  }
  // Pairs of numbers have already returned, so a difference between integer and float storage does
  // not reach this test.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::value_t::null: return true;
    case Value::value_t::boolean: return a.get<bool>() == b.get<bool>();
    case Value::value_t::string: return equalText(a.get_ref<const std::string&>(), b.get_ref<const std::string&>());
    case Value::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!Equal(a[i], b[i])) return false;
      return true;
    }
    case Value::value_t::object: {
      if (a.size() != b.size()) return false;
      bool plainNames = true;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end()) {
          // A valid name missing from b settles the matter. An invalid one may have a partner in b
          // with other bytes but the same written form, so the comparison starts over by written
          // name.
          if (base::ValidUTF8(it.key())) return false;
          plainNames = false;
          break;
        }
        if (!Equal(it.value(), *other)) return false;
      }
      // The sizes are equal and names within an object are unique, so finding each member of a in
      // b proves that b has no extra ones.
      if (plainNames) return true;
      // Names with invalid bytes may still write the same: compare the
      // members in the order the writer puts them, by written name.
      auto written = [](const Value& o) {
        std::vector<std::pair<std::string, const Value*>> out;
        for (auto it = o.begin(); it != o.end(); ++it) out.emplace_back(it.key(), &it.value());
        // The sort uses the raw names and must run before they are replaced by their written
        // forms.
        std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
        for (auto& m : out) {
          std::string name;
          base::json::AppendString(name, m.first);
          m.first = std::move(name);
        }
        return out;
      };
      auto x = written(a), y = written(b);
      for (std::size_t i = 0; i < x.size(); ++i)
        if (x[i].first != y[i].first || !Equal(*x[i].second, *y[i].second)) return false;
      return true;
    }
    default: return false;
  }
}

// Used for the "must be ..." message of a constant. Numbers pass through double and the short
// form; null, lists and objects are written as compact JSON.
std::string Plain(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return base::ShortNumber(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return base::json::Write(v);
}

// --- patterns ---------------------------------------------------------------

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

struct PatternCache {
  base::Mutex mu;
  // Each RE2 sits behind its own pointer, so its address survives a rehash. Callers keep raw
  // pointers to these objects without holding the lock, so an entry must not be erased or
  // replaced.
  std::unordered_map<std::string, std::unique_ptr<re2::RE2>> compiled GUARDED_BY(mu);
};

PatternCache& cache() {
  // Never deleting it keeps the pointers stored in nodes usable even while other static objects
  // are destroyed at exit.
  static PatternCache* c = new PatternCache();  // lives as long as the process
  return *c;
}

}  // namespace

std::string TranslatePattern(std::string_view text) {
  std::string step;
  step.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      if (text[i + 1] == 'u' && i + 6 <= text.size() && isHex(text[i + 2]) &&
          isHex(text[i + 3]) && isHex(text[i + 4]) && isHex(text[i + 5])) {
        step += "\\x{";
        step.append(text.substr(i + 2, 4));
        step += '}';
        i += 6;
        continue;
      }
      // Any other escape is kept whole, so an escaped backslash before a
      // "u" stays a backslash.
      step.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    // A lone backslash at the end also lands here and is copied; RE2 then rejects the pattern.
    step += text[i++];
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(step.size());
  for (char ch : step) {
    // The unsigned cast matters where char is signed: bytes of 128 and above would be negative,
    // pass the "below 32" test and break UTF-8 text. A tab is 9, so its digits are 0 and 9, giving
    // \x09.
    auto c = static_cast<unsigned char>(ch);
    if (c < 32 || c == 127) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

const re2::RE2* Pattern(const std::string& text) {
  PatternCache& c = cache();
  // Held through compilation, so threads asking for one new pattern build it once and the others
  // then find it. The key is the text as given, before translation.
  base::MutexLock lock(c.mu);
  auto it = c.compiled.find(text);
  if (it != c.compiled.end()) return it->second.get();
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  // Parentheses then only group, which suffices because checking asks whether a match exists and
  // reads no captures.
  opts.set_never_capture(true);
  auto re = std::make_unique<re2::RE2>(TranslatePattern(text), opts);
  if (!re->ok()) return nullptr;
  // Taken before the move, after which re is null.
  const re2::RE2* p = re.get();
  c.compiled.emplace(text, std::move(re));
  return p;
}

// --- checking ---------------------------------------------------------------

namespace {

// A path built only when a breach is reported: each level points at its
// parent.
struct PathSeg {
  // Segments live in the stack frames of the running checks, so a chain is valid only during the
  // call; pathText copies what it needs into a string.
  const PathSeg* parent;
  std::string_view name;
  std::size_t index;
  bool isIndex;
};

// Collects segments from leaf to root and writes them in reverse. The chain "list", 1, "x" becomes
// list[1].x: an index gets no dot before it, and a name gets one only when something precedes it.
std::string pathText(const PathSeg* p) {
  std::vector<const PathSeg*> segs;
  for (; p; p = p->parent) segs.push_back(p);
  std::string out;
  for (auto it = segs.rbegin(); it != segs.rend(); ++it) {
    const PathSeg* s = *it;
    if (s->isIndex) {
      out += '[';
      out += std::to_string(s->index);
      out += ']';
    } else {
      if (!out.empty()) out += '.';
      out.append(s->name);
    }
  }
  return out;
}

// Fails the check; out is null when only pass or fail matters.
bool breach(Violation* out, const PathSeg* path, std::string message) {
  if (out) {
    out->Path = pathText(path);
    out->Message = std::move(message);
  }
  return false;
}

// Declared early because the helpers below and check call each other.
bool check(const Value& v, const Node* n, const PathSeg* path, Violation* out);

bool discriminates(const Node* b, const Value& v) {
  if (!b) return false;
  if (b->hasAnyOf) {
    for (const Node* sub : b->anyOf)
      if (discriminates(sub, v)) return true;
    return false;
  }
  // Without this line the loop below would accept vacuously, and a branch fixing only "v" or "ok"
  // would count as named by the value.
  if (b->discriminators.empty()) return false;
  for (const auto& [name, c] : b->discriminators) {
    auto it = v.find(name);
    if (it == v.end() || !Equal(*it, *c)) return false;
  }
  return true;
}

// A branch that fixes a member to a constant the value holds otherwise
// certainly fails.
bool refusedAtOnce(const Node* b, const Value& v) {
  // Constants beside an "anyOf" play no part in check, so they must not refuse the branch here
  // either.
  if (!b || b->hasAnyOf || !v.is_object()) return false;
  for (const auto& [name, c] : b->consts) {
    auto it = v.find(name);
    // An absent member is no refusal: a property schema applies only to a member that is present,
    // and "required" is judged elsewhere.
    if (it != v.end() && !Equal(*it, *c)) return true;
  }
  return false;
}

bool checkAnyOf(const Value& v, const Node* n, const PathSeg* path, Violation* out) {
  // Null means try each branch in order, while a pointer to an empty list means that no branch can
  // match. A missing dispatch member leaves this null, because branches need not require that
  // member.
  const std::vector<std::size_t>* chosen = nullptr;
  if (!n->dispatchName.empty() && v.is_object()) {
    auto it = v.find(n->dispatchName);
    if (it != v.end()) {
      static const std::vector<std::size_t> none;
      if (it->is_string()) {
        auto d = n->dispatch.find(it->get_ref<const std::string&>());
        chosen = d == n->dispatch.end() ? &none : &d->second;
      } else {
        chosen = &none;
      }
    }
  }
  const Node* remembered = nullptr;
  auto tryBranch = [&](std::size_t i) {
    const Node* b = n->anyOf[i];
    if (!b) return true;
    if (!refusedAtOnce(b, v) && check(v, b, path, nullptr)) return true;
    // Only the first branch the value names is kept, so the report follows schema order when
    // several share a constant.
    if (!remembered && v.is_object() && discriminates(b, v)) remembered = b;
    return false;
  };
  if (chosen) {
    for (std::size_t i : *chosen)
      if (tryBranch(i)) return true;
  } else {
    for (std::size_t i = 0; i < n->anyOf.size(); ++i)
      if (tryBranch(i)) return true;
  }
  if (!out) return false;
  // Runs the failed branch again, now with out set, to get its exact path and message.
  if (remembered) return check(v, remembered, path, out);
  return breach(out, path, "matches none of the allowed shapes");
}

bool checkNumber(double d, const Node* n, const PathSeg* path, Violation* out) {
  if (n->minimum && d < *n->minimum) return breach(out, path, "must be at least " + base::ShortNumber(*n->minimum));
  if (n->maximum && d > *n->maximum) return breach(out, path, "must be at most " + base::ShortNumber(*n->maximum));
  if (n->exclusiveMinimum && d <= *n->exclusiveMinimum)
    return breach(out, path, "must be greater than " + base::ShortNumber(*n->exclusiveMinimum));
  if (n->exclusiveMaximum && d >= *n->exclusiveMaximum)
    return breach(out, path, "must be less than " + base::ShortNumber(*n->exclusiveMaximum));
  return true;
}

bool checkMember(const std::string& name, const Value& m, const Node* n, const PathSeg* path, Violation* out) {
  PathSeg seg{path, name, 0, false};
  // An entry that is not an object schema falls through to the additionalProperties rule, as if
  // the name were not listed.
  if (const Prop* p = n->findProperty(name); p && p->node) return check(m, p->node, &seg, out);
  switch (n->additional) {
    case Node::Additional::kForbid: return breach(out, &seg, "is not allowed");
    case Node::Additional::kCheck: return check(m, n->additionalNode, &seg, out);
    case Node::Additional::kAdmit: return true;
  }
  return true;
}

// The two halves must agree on pass or fail. Schema::Check decides with the first and fills its
// report with the second, so a failure known only to the first would give an empty report.
bool checkObject(const Value& v, const Node* n, const PathSeg* path, Violation* out) {
  if (!out) {
    // Pass or fail only: members in any order, required ones counted on
    // the way.
    std::size_t found = 0;
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& name = it.key();
      const Prop* p = n->findProperty(name);
      if (p && p->node) {
        if (p->required) ++found;
        if (!check(it.value(), p->node, nullptr, nullptr)) return false;
        continue;
      }
      if (n->additional == Node::Additional::kForbid) return false;
      if (n->additional == Node::Additional::kCheck && !check(it.value(), n->additionalNode, nullptr, nullptr))
        return false;
    }
    // Names in an object are unique, so each required member is counted at most once. With three
    // required names, one of them outside, found must be 2.
    if (found != n->required.size() - n->requiredOutside.size()) return false;
    for (const auto& name : n->requiredOutside)
      if (v.find(name) == v.end()) return false;
    return true;
  }
  // Missing members are reported before faults in present ones, in the sorted order that compile
  // gave the list.
  for (const auto& name : n->required) {
    if (v.find(name) == v.end()) {
      PathSeg seg{path, name, 0, false};
      return breach(out, &seg, "is required");
    }
  }
  std::vector<std::pair<const std::string*, const Value*>> members;
  members.reserve(v.size());
  for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
  // Sorting by name makes the first breach independent of the object's iteration order.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  for (const auto& [name, m] : members)
    if (!checkMember(*name, *m, n, path, out)) return false;
  return true;
}

bool check(const Value& v, const Node* n, const PathSeg* path, Violation* out) {
  if (!n) return true;
  // Tested before anything else, so an unknown keyword refuses the value even on a node with
  // "anyOf".
  if (n->badKeyword) return breach(out, path, "schema uses unsupported keyword " + base::Quote(*n->badKeyword));
  if (n->hasAnyOf) return checkAnyOf(v, n, path, out);
  Kind kind = kindOf(v);
  if (n->hasType && !kindMatches(n->type, kind)) return breach(out, path, "must be " + n->typeName);
  if (n->constValue && !Equal(v, *n->constValue)) return breach(out, path, "must be " + Plain(*n->constValue));
  if (n->hasEnum) {
    bool any = false;
    for (const Value* e : n->enumValues) {
      if (Equal(v, *e)) {
        any = true;
        break;
      }
    }
    if (!any) return breach(out, path, "is not an allowed value");
  }
  // Limits are looked at only for the value's own kind, so "minimum" does not affect a string.
  switch (kind) {
    case Kind::kInteger:
    case Kind::kNumber: return checkNumber(v.get<double>(), n, path, out);
    case Kind::kObject: return checkObject(v, n, path, out);
    case Kind::kArray: {
      auto size = static_cast<double>(v.size());
      if (n->minItems && size < *n->minItems) return breach(out, path, "has too few items");
      if (n->maxItems && size > *n->maxItems) return breach(out, path, "has too many items");
      if (n->hasItems && n->items) {
        for (std::size_t i = 0; i < v.size(); ++i) {
          PathSeg seg{path, {}, i, true};
          if (!check(v[i], n->items, out ? &seg : nullptr, out)) return false;
        }
      }
      return true;
    }
    case Kind::kString: {
      const auto& s = v.get_ref<const std::string&>();
      if (n->minLength || n->maxLength) {
        // Length is counted in code points, not bytes: four two-byte letters have length 4 and
        // satisfy "maxLength":4.
        auto len = static_cast<double>(base::RuneCount(s));
        if (n->minLength && len < *n->minLength) return breach(out, path, "is too short");
        if (n->maxLength && len > *n->maxLength) return breach(out, path, "is too long");
      }
      if (n->hasPattern) {
        // A pattern that did not compile is tried again: the cache keeps
        // only those that did.
        const re2::RE2* re = n->re ? n->re : Pattern(n->pattern);
        if (!re) return breach(out, path, "schema pattern is invalid");
        // Searches anywhere in the text; a pattern needs ^ and $ to constrain the whole of it.
        if (!re2::RE2::PartialMatch(s, *re)) return breach(out, path, "has the wrong format");
      }
      return true;
    }
    default: return true;
  }
}

}  // namespace

const Value& NullValue() {
  static const Value* v = new Value();
  return *v;
}

bool CheckNode(const Value& v, const Node* n, Violation* out) { return check(v, n, nullptr, out); }

}  // namespace detail

std::string Violation::Text() const { return Path.empty() ? Message : Path + ": " + Message; }

Schema::Schema() = default;

Schema::Schema(std::shared_ptr<const detail::Compiled> doc, const detail::Node* node, const base::json::Value* json)
    : doc_(std::move(doc)), node_(node), json_(json) {}

Schema Schema::Compile(base::json::Value node) {
  auto doc = std::make_shared<detail::Compiled>();
  // The JSON has to reach its final place before compile runs, because nodes keep pointers into
  // it.
  doc->doc = std::move(node);
  const detail::Node* root = doc->compile(doc->doc);
  // Read before doc is moved into the constructor call, since argument order is unspecified and
  // doc may already be empty there.
  const base::json::Value* json = &doc->doc;
  return Schema(std::move(doc), root, json);
}

std::optional<Violation> Schema::Check(const base::json::Value& value) const {
  if (detail::CheckNode(value, node_, nullptr)) return std::nullopt;
  Violation v;
  // The result is ignored because the value has already failed; this walk only fills v.
  detail::CheckNode(value, node_, &v);
  return v;
}

bool Schema::Passes(const base::json::Value& value) const { return detail::CheckNode(value, node_, nullptr); }

const base::json::Value& Schema::JSON() const { return json_ ? *json_ : detail::NullValue(); }

}  // namespace ombix::protocol
