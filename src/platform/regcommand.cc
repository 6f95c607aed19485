/*
 * Carries out one reg command line against a Registry and turns the outcome, failures included,
 * into an exit status and text. parse splits the words into hive, key and options before the
 * operation is looked at, and RunReg then applies the limits of that operation, so a syntax error
 * is answered before the registry is touched. Every registry call here uses the 64-bit view.
 * RegNotFound goes the other way and reads the meaning back out of printed text.
 */
#include "platform/regcommand.h"

#include <optional>

#include "base/text.h"

namespace ombix::platform {
namespace {

RegAnswer invalid() { return {1, "", "ERROR: Invalid syntax.\r\nType \"REG /?\" for usage.\r\n"}; }

struct Parsed {
  Hive hive = Hive::kCurrentUser;
  std::string key;
  // Absent and empty differ here: query refuses a /d that was given even when its text is "".
  std::optional<std::string> value, type, data;
  bool force = false;
};

// The key's root name and the rest; only the current user's hive is written
// by this program, the machine's is read.
std::optional<Parsed> parse(const std::vector<std::string>& args) {
  if (args.size() < 2) return std::nullopt;
  Parsed p;
  std::string key = args[1];
  // "HKCU\Software\X" gives cut 4, root "hkcu" and key "Software\X". A bare "HKCU" gives npos:
  // substr then takes the whole word as the root, and the key stays empty, which means the hive's
  // own root.
  std::size_t cut = key.find('\\');
  std::string root = base::ToLowerASCII(key.substr(0, cut));
  if (root == "hkcu" || root == "hkey_current_user") {
    p.hive = Hive::kCurrentUser;
  } else if (root == "hklm" || root == "hkey_local_machine") {
    p.hive = Hive::kLocalMachine;
  } else {
    return std::nullopt;
  }
  p.key = cut == std::string::npos ? "" : key.substr(cut + 1);
  for (std::size_t i = 2; i < args.size(); ++i) {
    std::string opt = base::ToLowerASCII(args[i]);
    // Moves i onto the option's word, so that the loop does not read that word as an option. It is
    // taken as it stands: "/v /f" names a value "/f" and sets no force.
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (opt == "/v") {
      if (!(p.value = next())) return std::nullopt;
    } else if (opt == "/t") {
      if (!(p.type = next())) return std::nullopt;
    } else if (opt == "/d") {
      if (!(p.data = next())) return std::nullopt;
    } else if (opt == "/f") {
      p.force = true;
    } else {
      return std::nullopt;
    }
  }
  return p;
}

}  // namespace

// Searches for the words both messages share, in lower case, and stops before "key" or "value" so
// that either ending matches.
bool RegNotFound(std::string_view output) {
  return base::ToLowerASCII(output).find("unable to find the specified registry") != std::string::npos;
}

RegAnswer RunReg(Registry& registry, const std::vector<std::string>& args) {
  if (args.empty()) return invalid();
  std::string op = base::ToLowerASCII(args[0]);
  std::optional<Parsed> p = parse(args);
  if (!p || !p->value) return invalid();
  if (op == "add") {
    RegValue v;
    std::string type = base::ToLowerASCII(p->type.value_or("REG_SZ"));
    if (type == "reg_sz") {
      v.type = RegValue::Type::kString;
    } else if (type == "reg_expand_sz") {
      v.type = RegValue::Type::kExpandString;
    } else {
      return invalid();
    }
    v.text = p->data.value_or("");
    if (!p->force) {
      if (registry.GetValue(p->hive, View::k64, p->key, *p->value)) {
        return {1, "", "ERROR: The value exists and reg would ask before overwriting it.\r\n"};
      }
    }
    if (base::Status st = registry.SetValue(p->hive, View::k64, p->key, *p->value, v); !st) {
      return {1, "", "ERROR: " + st.error().Text() + "\r\n"};
    }
    return {0, "The operation completed successfully.\r\n", ""};
  }
  if (op == "query") {
    if (p->type || p->data || p->force) return invalid();
    auto got = registry.GetValue(p->hive, View::k64, p->key, *p->value);
    if (!got) {
      if (got.error().Is(base::ErrNotFound)) return {1, "", std::string(kRegNotFound) + "\r\n"};
      return {1, "", "ERROR: " + got.error().Text() + "\r\n"};
    }
    std::string type = got->type == RegValue::Type::kExpandString ? "REG_EXPAND_SZ"
                       : got->type == RegValue::Type::kDword      ? "REG_DWORD"
                                                                  : "REG_SZ";
    // The key is printed as the caller spelled it, not with its root name expanded.
    return {0, "\r\n" + args[1] + "\r\n    " + *p->value + "    " + type + "    " + got->text + "\r\n\r\n", ""};
  }
  if (op == "delete") {
    if (p->type || p->data) return invalid();
    if (!registry.GetValue(p->hive, View::k64, p->key, *p->value)) {
      return {1, "", std::string(kRegNotFound) + "\r\n"};
    }
    if (base::Status st = registry.DeleteValue(p->hive, View::k64, p->key, *p->value); !st) {
      return {1, "", "ERROR: " + st.error().Text() + "\r\n"};
    }
    return {0, "The operation completed successfully.\r\n", ""};
  }
  return invalid();
}

}  // namespace ombix::platform
