// Readers of one member of a record in the program's way (the name matched
// without regard to case, the last one winning): an absent or null member
// leaves the field as it was, a member of another type makes the record
// unreadable (false). Shared by the two libraries' manifest and index
// readers. Pure; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace ombix::models {

bool readText(const base::json::Value& obj, std::string_view name, std::string* out);
bool readBool(const base::json::Value& obj, std::string_view name, bool* out);
bool readNumber(const base::json::Value& obj, std::string_view name, double* out);
bool readNumbers(const base::json::Value& obj, std::string_view name, std::vector<double>* out);
bool readTexts(const base::json::Value& obj, std::string_view name, std::vector<std::string>* out);
// An object of texts.
bool readTextMap(const base::json::Value& obj, std::string_view name, std::map<std::string, std::string>* out);
// A whole number that a signed 64-bit integer holds.
bool readInt64(const base::json::Value& obj, std::string_view name, std::int64_t* out);

}  // namespace ombix::models
