/*
 * Keeps the registry as a tree of keys in memory and, when there is a path, as a JSON file holding
 * the same tree. Each public operation takes mu_, calls refresh to lock the file and reload the
 * tree, and walks to its key with find; a change ends with save while the lock is still held.
 * Because refresh rebuilds the tree when there is a file, a Key pointer is good only within the
 * operation that found it.
 */
#include "platform/registry.h"

#include <filesystem>
#include <functional>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"

namespace ombix::platform {

namespace json = base::json;

namespace {

// Both slashes separate and empty parts are dropped, so "\A\\B/" gives "A" and "B". An empty path
// gives no parts, which makes find return the hive's root.
std::vector<std::string> splitKey(const std::string& path) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : path) {
    if (c == '\\' || c == '/') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

const char* hiveName(Hive h, View v) {
  if (h == Hive::kCurrentUser) return v == View::k64 ? "HKCU" : "HKCU32";
  return v == View::k64 ? "HKLM" : "HKLM32";
}

}  // namespace

MemoryRegistry::MemoryRegistry(std::string path) : path_(std::move(path)) {}

// The lock must be held before the file is read, and the caller must keep the returned lock until
// it has saved; otherwise another process could write in between and lose its change.
base::Result<std::optional<FileLock>> MemoryRegistry::refresh(LockMode mode) {
  // Without a file the tree is the only copy, so it is not cleared here.
  if (path_.empty()) return std::optional<FileLock>();
  std::string dir = path_.substr(0, path_.rfind('/'));
  if (mode == LockMode::kExclusive) {
    // The lock file lies in the same folder, so the folder has to exist before the lock can be
    // taken.
    if (!dir.empty()) TRY(base::MakePrivateDirs(dir));
  } else if (!dir.empty() && !std::filesystem::is_directory(base::FsPath(dir))) {
    // Forgets what was read earlier, in case the folder has been removed since.
    roots_.clear();
    return std::optional<FileLock>();
  }
  FileLock held = TRY(FileLock::Lock(base::Context::Background(), path_ + ".lock", mode));
  roots_.clear();
  load();
  return std::optional<FileLock>(std::move(held));
}

// Walks down one part at a time and returns null at the first missing one, unless create is set,
// which adds it with the spelling given. Children are held by unique_ptr, so a Key stays where it
// is when its parent's list grows.
MemoryRegistry::Key* MemoryRegistry::find(Hive hive, View view, const std::string& path, bool create) {
  Key* k = &roots_[{hive, view}];
  for (const auto& part : splitKey(path)) {
    Key* next = nullptr;
    for (auto& c : k->children) {
      if (base::EqualFoldASCII(c->name, part)) {
        next = c.get();
        break;
      }
    }
    if (!next) {
      if (!create) return nullptr;
      k->children.push_back(std::make_unique<Key>());
      next = k->children.back().get();
      next->name = part;
    }
    k = next;
  }
  return k;
}

base::Result<RegValue> MemoryRegistry::GetValue(Hive hive, View view, const std::string& key,
                                                const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  // Not read again, but its lifetime is the lock's: it lasts until the method returns.
  auto held = TRY(refresh(LockMode::kShared));
  Key* k = find(hive, view, key, false);
  if (!k) return base::Error::Wrap("registry key " + key, base::ErrNotFound);
  for (auto& [n, v] : k->values) {
    if (base::EqualFoldASCII(n, name)) return v;
  }
  return base::Error::Wrap("registry value " + name, base::ErrNotFound);
}

base::Status MemoryRegistry::SetValue(Hive hive, View view, const std::string& key, const std::string& name,
                                      const RegValue& value) {
  std::lock_guard<std::mutex> l(mu_);
  auto held = TRY(refresh(LockMode::kExclusive));
  Key* k = find(hive, view, key, true);
  // An existing value keeps its place and the spelling of its name; only its type and data are
  // replaced.
  bool set = false;
  for (auto& [n, v] : k->values) {
    if (base::EqualFoldASCII(n, name)) {
      v = value;
      set = true;
    }
  }
  if (!set) k->values.emplace_back(name, value);
  return save();
}

base::Status MemoryRegistry::DeleteValue(Hive hive, View view, const std::string& key, const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  auto held = TRY(refresh(LockMode::kExclusive));
  Key* k = find(hive, view, key, false);
  if (!k) return base::Error::Wrap("registry key " + key, base::ErrNotFound);
  for (auto it = k->values.begin(); it != k->values.end(); ++it) {
    if (base::EqualFoldASCII(it->first, name)) {
      // erase makes the iterator invalid, so the loop has to be left at once. When nothing
      // matches, the file is not written.
      k->values.erase(it);
      return save();
    }
  }
  return base::Error::Wrap("registry value " + name, base::ErrNotFound);
}

base::Result<std::vector<std::string>> MemoryRegistry::Subkeys(Hive hive, View view, const std::string& key) {
  std::lock_guard<std::mutex> l(mu_);
  auto held = TRY(refresh(LockMode::kShared));
  Key* k = find(hive, view, key, false);
  if (!k) return base::Error::Wrap("registry key " + key, base::ErrNotFound);
  std::vector<std::string> out;
  for (auto& c : k->children) out.push_back(c->name);
  return out;
}

namespace {

// Key is private to MemoryRegistry, so this free function gets the key's parts, with the children
// already turned into JSON.
json::Value dumpKey(const std::string& name, const std::vector<std::pair<std::string, RegValue>>& values,
                    const json::Value& children) {
  json::Value v = json::Value::object();
  v["name"] = name;
  json::Value vals = json::Value::array();
  for (auto& [n, rv] : values) {
    json::Value e = json::Value::object();
    e["name"] = n;
    e["type"] = rv.type == RegValue::Type::kDword ? "REG_DWORD"
                : rv.type == RegValue::Type::kExpandString ? "REG_EXPAND_SZ" : "REG_SZ";
    if (rv.type == RegValue::Type::kDword) {
      e["data"] = rv.number;
    } else {
      e["data"] = rv.text;
    }
    vals.push_back(std::move(e));
  }
  v["values"] = std::move(vals);
  v["keys"] = children;
  return v;
}

}  // namespace

// Writes all of roots_, not just the changed key, which is why the tree must have been reloaded
// under the exclusive lock first. Only a std::function can be named inside its own lambda, as the
// recursion needs.
base::Status MemoryRegistry::save() {
  if (path_.empty()) return base::Ok();
  std::function<json::Value(const Key&)> walk = [&](const Key& k) {
    json::Value kids = json::Value::array();
    for (auto& c : k.children) kids.push_back(walk(*c));
    return dumpKey(k.name, k.values, kids);
  };
  json::Value root = json::Value::object();
  for (auto& [hv, k] : roots_) root[hiveName(hv.first, hv.second)] = walk(k);
  return base::WritePrivate(path_, json::WriteIndented(root) + "\n");
}

// Adds to roots_ without clearing it, so refresh clears first; otherwise every value would be
// there twice. Fields are read leniently: a value without a type counts as REG_SZ, and a REG_DWORD
// whose data is no number stays 0.
void MemoryRegistry::load() {
  auto text = base::ReadFile(path_);
  if (!text.has_value()) return;
  auto v = json::Parse(*text);
  if (!v.has_value() || !v->is_object()) return;
  std::function<void(Key&, const json::Value&)> fill = [&](Key& k, const json::Value& j) {
    if (auto n = json::StringField(j, "name")) k.name = *n;
    if (const json::Value* vals = json::Field(j, "values"); vals && vals->is_array()) {
      for (const auto& e : *vals) {
        RegValue rv;
        auto type = json::StringField(e, "type").value_or("REG_SZ");
        const json::Value* data = json::Field(e, "data");
        if (type == "REG_DWORD") {
          rv.type = RegValue::Type::kDword;
          if (data && data->is_number()) rv.number = data->get<std::uint32_t>();
        } else {
          rv.type = type == "REG_EXPAND_SZ" ? RegValue::Type::kExpandString : RegValue::Type::kString;
          if (data && data->is_string()) rv.text = data->get<std::string>();
        }
        k.values.emplace_back(json::StringField(e, "name").value_or(""), rv);
      }
    }
    if (const json::Value* kids = json::Field(j, "keys"); kids && kids->is_array()) {
      for (const auto& c : *kids) {
        k.children.push_back(std::make_unique<Key>());
        fill(*k.children.back(), c);
      }
    }
  };
  // The names must come from hiveName, as in save: the 32-bit view of the machine's hive, for
  // example, is under "HKLM32".
  for (Hive h : {Hive::kCurrentUser, Hive::kLocalMachine}) {
    for (View w : {View::k64, View::k32}) {
      if (const json::Value* j = json::Field(*v, hiveName(h, w))) fill(roots_[{h, w}], *j);
    }
  }
}

}  // namespace ombix::platform
