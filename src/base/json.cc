#include "base/json.h"

#include <algorithm>
#include <atomic>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"

namespace ombix::base::json {

namespace {

// The parser keeps an exact repeat of a member name at the position of its
// first occurrence (with the last value), so a case variant written between
// the two would come later and win in Field. This callback notes each
// object's member names as they come and, for an object that repeated one,
// puts its members in the order of their last occurrence; Field's "the last
// of a repeated member wins" then holds for exact and case-variant repeats
// alike.
class LastMemberWins {
 public:
  bool operator()(int /*depth*/, Value::parse_event_t event, Value& parsed) {
    using Event = Value::parse_event_t;
    switch (event) {
      case Event::object_start: open_.emplace_back(); break;
      case Event::key: open_.back().push_back(parsed.get_ref<const std::string&>()); break;
      case Event::object_end:
        if (open_.back().size() != parsed.size()) reorder(open_.back(), parsed);
        open_.pop_back();
        break;
      default: break;
    }
    return true;
  }

 private:
  static void reorder(const std::vector<std::string>& names, Value& obj) {
    // The members as the vector under the ordered map, reordered in place.
    using Members = Value::object_t::Container;
    auto& members = static_cast<Members&>(obj.get_ref<Value::object_t&>());
    std::unordered_map<std::string_view, std::size_t> at;
    at.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) at.emplace(members[i].first, i);
    // The names by their last occurrence: walk from the end, keep the first
    // sighting of each, and turn the result round.
    std::vector<std::size_t> order;
    order.reserve(members.size());
    std::unordered_set<std::string_view> seen;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      if (seen.insert(*it).second) order.push_back(at.at(*it));
    }
    Members sorted;
    sorted.reserve(members.size());
    for (auto i = order.rbegin(); i != order.rend(); ++i) {
      sorted.push_back({members[*i].first, std::move(members[*i].second)});
    }
    members.swap(sorted);
  }

  std::vector<std::vector<std::string>> open_;  // per open object: its names so far
};

}  // namespace

namespace {
std::atomic<std::uint64_t> parses{0};
}  // namespace

std::uint64_t Parses() { return parses.load(std::memory_order_relaxed); }

Result<Value> Parse(std::string_view text, int maxDepth) {
  parses.fetch_add(1, std::memory_order_relaxed);
  if (NestingDepth(text, maxDepth) > maxDepth) return Error("json nesting too deep");
  // The parser stops at a NUL byte as if the text ended there; a raw NUL is
  // never valid JSON, so refuse it rather than accept what precedes it.
  if (text.find('\0') != std::string_view::npos) return Error("invalid json: NUL byte in text");
  try {
    // A byte that is not valid UTF-8 reads as U+FFFD, as if it were one
    // character: texts from programs with legacy code pages stay readable.
    // Outside a text such a byte is a syntax error either way.
    if (!ValidUTF8(text)) {
      std::string valid = ToValidUTF8(text);
      return Value::parse(valid.begin(), valid.end(), LastMemberWins());
    }
    return Value::parse(text.begin(), text.end(), LastMemberWins());
  } catch (const nlohmann::json::exception& e) {
    return Error(std::string("invalid json: ") + e.what());
  }
}

bool OptionalText(const Value& obj, std::string_view name, std::string& out) {
  const Value* v = Field(obj, name);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

const Value* Field(const Value& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const Value* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFoldASCII(it.key(), name)) found = &it.value();
  }
  return found;
}

std::optional<std::string> StringField(const Value& obj, std::string_view name) {
  const Value* v = Field(obj, name);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<double> AsNumber(const Value& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

std::optional<double> NumberField(const Value& obj, std::string_view name) {
  const Value* v = Field(obj, name);
  if (!v) return std::nullopt;
  return AsNumber(*v);
}

std::optional<bool> BoolField(const Value& obj, std::string_view name) {
  const Value* v = Field(obj, name);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

void AppendString(std::string& out, std::string_view s) { AppendString(out, s, WriteOptions{}); }

void AppendString(std::string& out, std::string_view s, const WriteOptions& opts) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto escape16 = [&](unsigned u) {
    out += "\\u";
    out += kHex[(u >> 12) & 15];
    out += kHex[(u >> 8) & 15];
    out += kHex[(u >> 4) & 15];
    out += kHex[u & 15];
  };
  out += '"';
  std::size_t run = 0;  // start of the pending run of plain bytes
  auto flush = [&](std::size_t upto) {
    if (upto > run) out.append(s.data() + run, upto - run);
  };
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    const bool html = c == '<' || c == '>' || c == '&';
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && (!html || !opts.escapeHTML)) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
      }
      ++i;
      run = i;
      continue;
    }
    std::size_t n;
    char32_t r = DecodeRune(s, i, &n);
    if (r == 0xFFFD && n == 1) {
      flush(i);
      out += "\\ufffd";
      i += 1;
      run = i;
      continue;
    }
    if (opts.asciiOnly) {
      flush(i);
      if (r > 0xFFFF) {
        const unsigned v = static_cast<unsigned>(r) - 0x10000;
        escape16(0xD800 + (v >> 10));
        escape16(0xDC00 + (v & 0x3FF));
      } else {
        escape16(static_cast<unsigned>(r));
      }
      i += n;
      run = i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      flush(i);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      run = i;
      continue;
    }
    i += n;
  }
  flush(s.size());
  out += '"';
}

namespace {

void appendNumber(std::string& out, const Value& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    // Integers that a double holds exactly print as they are; the rest as
    // the double they read as, since every number is a double.
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u <= (1ULL << 53)) {
        out += std::to_string(u);
        return;
      }
    } else {
      auto i = v.get<std::int64_t>();
      if (i <= (1LL << 53) && i >= -(1LL << 53)) {
        out += std::to_string(i);
        return;
      }
    }
  }
  double d = v.get<double>();
  // The reader takes "-0" as the integer 0, so negative zero is written as 0
  // to keep what the program writes stable when it is read back.
  if (d == 0) d = 0;
  out += JSONNumber(d);
}

void appendValue(std::string& out, const Value& v, const WriteOptions& o, int level) {
  auto newline = [&](int lv) {
    if (!o.lines) return;
    out += '\n';
    out.append(static_cast<std::size_t>(std::max(o.indent, 0) * lv), ' ');
  };
  switch (v.type()) {
    case Value::value_t::null: out += "null"; break;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: appendNumber(out, v); break;
    case Value::value_t::string: AppendString(out, v.get_ref<const std::string&>(), o); break;
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        newline(level + 1);
        appendValue(out, e, o, level + 1);
      }
      if (!first) newline(level);
      out += ']';
      break;
    }
    case Value::value_t::object: {
      std::vector<std::pair<const std::string*, const Value*>> members;
      members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
      std::sort(members.begin(), members.end(), [](auto& a, auto& b) { return *a.first < *b.first; });
      out += '{';
      bool first = true;
      for (auto& [k, e] : members) {
        if (!first) out += ',';
        first = false;
        newline(level + 1);
        AppendString(out, *k, o);
        out += o.lines ? ": " : ":";
        appendValue(out, *e, o, level + 1);
      }
      if (!first) newline(level);
      out += '}';
      break;
    }
    default: out += "null"; break;
  }
}

}  // namespace

void AppendValue(std::string& out, const Value& v) { appendValue(out, v, WriteOptions{}, 0); }

std::string Write(const Value& v) {
  std::string out;
  appendValue(out, v, WriteOptions{}, 0);
  return out;
}

std::string Write(const Value& v, const WriteOptions& opts) {
  std::string out;
  appendValue(out, v, opts, 0);
  return out;
}

std::string WriteIndented(const Value& v, int indent) {
  // A non-positive indent has always meant the compact form here.
  if (indent <= 0) return Write(v);
  WriteOptions o;
  o.lines = true;
  o.indent = indent;
  return Write(v, o);
}

void Writer::newline(std::size_t level) {
  if (!opts_.lines) return;
  out_ += '\n';
  out_.append(static_cast<std::size_t>(std::max(opts_.indent, 0)) * level, ' ');
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
    newline(first_.size());
  }
}

void Writer::endContainer(char close) {
  const bool empty = first_.back();
  first_.pop_back();
  if (!empty) newline(first_.size());
  out_ += close;
}

Writer& Writer::BeginObject() {
  beforeValue();
  out_ += '{';
  first_.push_back(true);
  return *this;
}
Writer& Writer::EndObject() {
  endContainer('}');
  return *this;
}
Writer& Writer::BeginArray() {
  beforeValue();
  out_ += '[';
  first_.push_back(true);
  return *this;
}
Writer& Writer::EndArray() {
  endContainer(']');
  return *this;
}
Writer& Writer::Key(std::string_view k) {
  beforeValue();
  AppendString(out_, k, opts_);
  out_ += opts_.lines ? ": " : ":";
  afterKey_ = true;
  return *this;
}
Writer& Writer::String(std::string_view s) {
  beforeValue();
  AppendString(out_, s, opts_);
  return *this;
}
Writer& Writer::Number(double v) {
  beforeValue();
  out_ += JSONNumber(v);
  return *this;
}
Writer& Writer::Int(long long v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}
Writer& Writer::Bool(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}
Writer& Writer::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}
Writer& Writer::Raw(std::string_view json) {
  beforeValue();
  out_ += json;
  return *this;
}
Writer& Writer::Value(const json::Value& v) {
  beforeValue();
  appendValue(out_, v, opts_, static_cast<int>(first_.size()));
  return *this;
}

}  // namespace ombix::base::json
