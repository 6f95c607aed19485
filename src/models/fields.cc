/*
 * Looks a member up, checks its type and only then writes the value to the caller's field. False
 * means a wrong type alone, so callers can chain the readers with || and give the record up at the
 * first one that fails.
 */
#include "models/fields.h"

namespace ombix::models {

namespace json = base::json;
using json::Value;

bool readText(const Value& obj, std::string_view name, std::string* out) {
  const Value* v = json::Field(obj, name);
  // A missing member also counts as read. A caller that needs it has to test the field afterwards,
  // as ParseManifest does with the version.
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  *out = v->get<std::string>();
  return true;
}

bool readBool(const Value& obj, std::string_view name, bool* out) {
  const Value* v = json::Field(obj, name);
  if (!v || v->is_null()) return true;
  if (!v->is_boolean()) return false;
  *out = v->get<bool>();
  return true;
}

bool readNumber(const Value& obj, std::string_view name, double* out) {
  const Value* v = json::Field(obj, name);
  if (!v || v->is_null()) return true;
  // Whole numbers pass too and are converted to double.
  if (!v->is_number()) return false;
  *out = v->get<double>();
  return true;
}

bool readNumbers(const Value& obj, std::string_view name, std::vector<double>* out) {
  const Value* v = json::Field(obj, name);
  if (!v || v->is_null()) return true;
  if (!v->is_array()) return false;
  // The list in the record replaces what out held. When an element is not a number, those before
  // it stay in out, so the result is of use only after true.
  out->clear();
  for (const auto& e : *v) {
    if (!e.is_number()) return false;
    out->push_back(e.get<double>());
  }
  return true;
}

bool readTexts(const Value& obj, std::string_view name, std::vector<std::string>* out) {
  const Value* v = json::Field(obj, name);
  if (!v || v->is_null()) return true;
  if (!v->is_array()) return false;
  for (const auto& e : *v) {
    if (!e.is_string()) return false;
    out->push_back(e.get<std::string>());
  }
  return true;
}

bool readTextMap(const Value& obj, std::string_view name, std::map<std::string, std::string>* out) {
  const Value* v = json::Field(obj, name);
  if (!v || v->is_null()) return true;
  // The check comes first because it.key() below exists only for objects.
  if (!v->is_object()) return false;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it.value().is_string()) return false;
    (*out)[it.key()] = it.value().get<std::string>();
  }
  return true;
}

bool readInt64(const Value& obj, std::string_view name, std::int64_t* out) {
  const Value* v = json::Field(obj, name);
  if (!v || v->is_null()) return true;
  if (v->is_number_integer()) {
    *out = v->get<std::int64_t>();
    return true;
  }
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return false;
    *out = static_cast<std::int64_t>(u);
    return true;
  }
  return false;
}

}  // namespace ombix::models
