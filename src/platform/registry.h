// The Windows registry as the program uses it: hives, keys, typed values,
// the 64- and 32-bit views, names compared without regard to case. On
// Windows Default() is the system's registry (Reg* calls with the view's
// KEY_WOW64 flag); elsewhere it is a registry of our own (a JSON file for the
// machine), and MemoryRegistry is also the test double; the login item's
// "reg" command lines run against it there and through reg.exe on Windows.
// Implementations are safe to call from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "platform/filelock.h"

namespace ombix::platform {

enum class Hive { kCurrentUser, kLocalMachine };
enum class View { k64, k32 };

struct RegValue {
  enum class Type { kString, kExpandString, kDword } type = Type::kString;
  std::string text;
  std::uint32_t number = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // ErrNotFound (wrapped) when the key or value does not exist.
  virtual base::Result<RegValue> GetValue(Hive hive, View view, const std::string& key,
                                          const std::string& name) = 0;
  // Creates the key and its parents when missing.
  virtual base::Status SetValue(Hive hive, View view, const std::string& key, const std::string& name,
                                const RegValue& value) = 0;
  virtual base::Status DeleteValue(Hive hive, View view, const std::string& key, const std::string& name) = 0;
  // The names of the direct subkeys: in the order they were created here,
  // in the system's (alphabetical) order on Windows.
  virtual base::Result<std::vector<std::string>> Subkeys(Hive hive, View view, const std::string& key) = 0;
  // The registry of this machine (elsewhere than on Windows a file under the
  // user's local data folder).
  static Registry& Default();
};

// A registry in memory, optionally kept in a JSON file; the test double.
class MemoryRegistry : public Registry {
 public:
  // With a path, the file is the registry: every operation reads it again
  // under a lock on path + ".lock" (shared for a read, exclusive for a
  // change) and a change writes it back whole with the private write before
  // the lock is let go, so that two processes (a command and the running
  // helper) never undo each other's changes.
  explicit MemoryRegistry(std::string path = "");
  base::Result<RegValue> GetValue(Hive hive, View view, const std::string& key, const std::string& name) override;
  base::Status SetValue(Hive hive, View view, const std::string& key, const std::string& name,
                        const RegValue& value) override;
  base::Status DeleteValue(Hive hive, View view, const std::string& key, const std::string& name) override;
  base::Result<std::vector<std::string>> Subkeys(Hive hive, View view, const std::string& key) override;

 private:
  struct Key {
    std::string name;  // as first written
    std::vector<std::pair<std::string, RegValue>> values;
    std::vector<std::unique_ptr<Key>> children;
  };
  Key* find(Hive hive, View view, const std::string& path, bool create);
  // Takes the file's lock and reads the file again; nothing without a file
  // (and nothing to lock for a read when its folder does not exist yet).
  base::Result<std::optional<FileLock>> refresh(LockMode mode);
  base::Status save();
  void load();
  std::mutex mu_;
  std::string path_;
  std::map<std::pair<Hive, View>, Key> roots_;
};

}  // namespace ombix::platform
