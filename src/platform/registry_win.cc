/*
 * Implements Registry on the Reg* calls. Each operation widens its UTF-8 names, opens a key of its
 * own with just the access it needs and the flag of the view, makes its call and lets Key close
 * the handle on every way out. Failures go through keyError or valueError, which set "not found"
 * apart from other system errors so that callers can test for ErrNotFound.
 */
#include <windows.h>

#include <vector>

#include "base/wide.h"
#include "platform/registry.h"

namespace ombix::platform {
namespace {

using base::Error;

HKEY rootOf(Hive h) { return h == Hive::kCurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }
REGSAM viewOf(View v) { return v == View::k64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY; }

// A missing key can be reported with either code, so both become ErrNotFound; other codes keep the
// system's text.
Error keyError(const std::string& key, LSTATUS code) {
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return Error::Wrap("registry key " + key, base::ErrNotFound);
  }
  return Error("registry key " + key + ": " + base::SystemErrorText(static_cast<DWORD>(code)));
}

Error valueError(const std::string& name, LSTATUS code) {
  if (code == ERROR_FILE_NOT_FOUND) return Error::Wrap("registry value " + name, base::ErrNotFound);
  return Error("registry value " + name + ": " + base::SystemErrorText(static_cast<DWORD>(code)));
}

// Owns one open handle. Copying is ruled out because two copies would close the same handle twice.
// out() does not close a handle already held, so it is for a Key that is still empty.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (h_) ::RegCloseKey(h_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

base::Status open(Key& k, Hive hive, View view, const std::string& key, REGSAM access) {
  std::wstring wkey = TRY(base::Widen(key));
  LSTATUS st = ::RegOpenKeyExW(rootOf(hive), wkey.c_str(), 0, access | viewOf(view), k.out());
  if (st != ERROR_SUCCESS) return keyError(key, st);
  return base::Ok();
}

// The text of a string value: the system's UTF-16 up to its first NUL (a
// value written by another program need not end in one).
std::string textOf(const std::vector<BYTE>& data) {
  // The division drops an odd last byte: 7 bytes give 3 characters.
  std::wstring_view w(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t));
  if (auto nul = w.find(L'\0'); nul != std::wstring_view::npos) w = w.substr(0, nul);
  return base::Narrow(w);
}

class SystemRegistry : public Registry {
 public:
  base::Result<RegValue> GetValue(Hive hive, View view, const std::string& key, const std::string& name) override {
    Key k;
    TRY(open(k, hive, view, key, KEY_QUERY_VALUE));
    std::wstring wname = TRY(base::Widen(name));
    std::vector<BYTE> data(256);
    DWORD type = 0;
    // Asks again until the buffer is large enough, since the value may grow between two calls. A
    // value of 600 bytes does not fit the first 256; size comes back as 600 and the next try has
    // 602.
    for (;;) {
      DWORD size = static_cast<DWORD>(data.size());
      LSTATUS st = ::RegQueryValueExW(k.get(), wname.c_str(), nullptr, &type, data.data(), &size);
      if (st == ERROR_MORE_DATA) {
        data.resize(size + sizeof(wchar_t));
        continue;
      }
      if (st != ERROR_SUCCESS) return valueError(name, st);
      // Cuts the buffer to the bytes really returned, which textOf and the REG_DWORD length check
      // rely on.
      data.resize(size);
      break;
    }
    RegValue v;
    switch (type) {
      case REG_SZ:
        v.type = RegValue::Type::kString;
        v.text = textOf(data);
        return v;
      case REG_EXPAND_SZ:
        v.type = RegValue::Type::kExpandString;
        v.text = textOf(data);
        return v;
      case REG_DWORD:
        // Leaves the switch, so a REG_DWORD of the wrong length ends in the error below instead of
        // reading bytes that are not there.
        if (data.size() != sizeof(DWORD)) break;
        v.type = RegValue::Type::kDword;
        // The lowest byte comes first: 01 02 00 00 gives 1 + 2 * 256 = 513.
        v.number = static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
                   static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
        return v;
      default:
        break;
    }
    return Error("registry value " + name + ": of a type this program does not read");
  }

  base::Status SetValue(Hive hive, View view, const std::string& key, const std::string& name,
                        const RegValue& value) override {
    std::wstring wkey = TRY(base::Widen(key));
    std::wstring wname = TRY(base::Widen(name));
    Key k;
    // Opens the key when it exists and otherwise creates it with its missing parents, so no
    // separate check is needed.
    LSTATUS st = ::RegCreateKeyExW(rootOf(hive), wkey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_SET_VALUE | viewOf(view), nullptr, k.out(), nullptr);
    if (st != ERROR_SUCCESS) return keyError(key, st);
    if (value.type == RegValue::Type::kDword) {
      DWORD n = value.number;
      st = ::RegSetValueExW(k.get(), wname.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), sizeof n);
    } else {
      std::wstring text = TRY(base::Widen(value.text));
      DWORD type = value.type == RegValue::Type::kExpandString ? REG_EXPAND_SZ : REG_SZ;
      // The length is in bytes and includes the closing NUL: "ab" is (2 + 1) * 2 = 6.
      st = ::RegSetValueExW(k.get(), wname.c_str(), 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                            static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
    if (st != ERROR_SUCCESS) return valueError(name, st);
    return base::Ok();
  }

  base::Status DeleteValue(Hive hive, View view, const std::string& key, const std::string& name) override {
    Key k;
    TRY(open(k, hive, view, key, KEY_SET_VALUE));
    std::wstring wname = TRY(base::Widen(name));
    LSTATUS st = ::RegDeleteValueW(k.get(), wname.c_str());
    if (st != ERROR_SUCCESS) return valueError(name, st);
    return base::Ok();
  }

  base::Result<std::vector<std::string>> Subkeys(Hive hive, View view, const std::string& key) override {
    Key k;
    TRY(open(k, hive, view, key, KEY_ENUMERATE_SUB_KEYS));
    std::vector<std::string> out;
    // A key's name has at most 255 characters.
    wchar_t buf[256];
    for (DWORD i = 0;; ++i) {
      // Must be set anew each round: the call takes the buffer's size in n, NUL included, and
      // leaves the name's length there without it. After "Run" it would be 3, too small for a
      // longer name.
      DWORD n = 256;
      LSTATUS st = ::RegEnumKeyExW(k.get(), i, buf, &n, nullptr, nullptr, nullptr, nullptr);
      if (st == ERROR_NO_MORE_ITEMS) break;
      if (st != ERROR_SUCCESS) return keyError(key, st);
      out.push_back(base::Narrow(std::wstring_view(buf, n)));
    }
    return out;
  }
};

}  // namespace

Registry& Registry::Default() {
  // Made on the first call. It has no fields and each operation opens its own key, so threads
  // share no state here.
  static SystemRegistry r;
  return r;
}

}  // namespace ombix::platform
