#include "store/layered.h"

#include <map>
#include <mutex>
#include <optional>

namespace ombix::store {
namespace {

using base::Error;

// What Set stored in this process, by name. A legacy copy that differs from
// it is older: Set writes the primary (or the fallback) first and only then
// deletes the legacy copy, and that deletion may fail. Were such a copy taken
// for newer, a fresh sign-in would be overwritten by the token it replaced.
class WrittenHere {
 public:
  void note(std::string_view name, std::string_view value) {
    std::lock_guard<std::mutex> l(mu_);
    values_[std::string(name)] = std::string(value);
  }
  void forget(std::string_view name) {
    std::lock_guard<std::mutex> l(mu_);
    values_.erase(std::string(name));
  }
  std::optional<std::string> find(std::string_view name) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = values_.find(std::string(name));
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> values_;
};

WrittenHere& writtenHere() {
  static WrittenHere w;
  return w;
}

bool notFound(const Error& e) { return base::Is(e, ErrNotFound); }

}  // namespace

void Layered::moveInto(std::string_view name, const std::string& value, Secrets& source) {
  if (!Primary->Set(name, value).has_value()) return;  // the source keeps its copy
  auto back = Primary->Get(name);
  if (!back.has_value() || *back != value) return;
  if (keep()) return;
  (void)source.Delete(name);
}

base::Result<std::string> Layered::newerOld(std::string_view name, std::string value) {
  if (!Legacy || swept_.load()) return value;
  auto old = Legacy->Get(name);
  if (old.has_value() && *old != value) {
    auto mine = writtenHere().find(name);
    if (mine && *mine == value) {
      // A stale copy behind what this process stored: the primary wins, and
      // the copy goes when it can (the next Get tries again).
      if (!keep()) (void)Legacy->Delete(name);
      return value;
    }
    moveInto(name, *old, *Legacy);
    return *old;
  }
  if (!old.has_value() && !notFound(old.error())) return value;
  if (keep()) return value;
  if (old.has_value()) (void)Legacy->Delete(name);
  auto copy = Fallback->Get(name);
  if (copy.has_value() && *copy == value) (void)Fallback->Delete(name);
  swept_.store(true);
  return value;
}

base::Result<std::string> Layered::Get(std::string_view name) {
  auto primary = Primary->Get(name);
  if (primary.has_value()) return newerOld(name, std::move(*primary));
  if (!notFound(primary.error())) {
    // The primary cannot be used now: answer from the fallback, move nothing.
    auto copy = Fallback->Get(name);
    if (copy.has_value()) return copy;
    return primary.error();
  }
  std::optional<Error> legacyErr;
  if (Legacy) {
    auto old = Legacy->Get(name);
    if (old.has_value()) {
      auto mine = writtenHere().find(name);
      if (!mine || *mine == *old) {
        moveInto(name, *old, *Legacy);
        return old;
      }
      if (!keep()) (void)Legacy->Delete(name);  // stale: see WrittenHere
    } else if (!notFound(old.error())) {
      legacyErr = old.error();
    }
  }
  auto copy = Fallback->Get(name);
  if (copy.has_value()) {
    moveInto(name, *copy, *Fallback);
    return copy;
  }
  if (notFound(copy.error()) && legacyErr) return *legacyErr;
  return copy.error();
}

base::Status Layered::Set(std::string_view name, std::string_view value) {
  bool keepOld = keep();
  auto primary = Primary->Set(name, value);
  if (!primary.has_value()) {
    (void)Primary->Delete(name);  // no older value stays there
    auto file = Fallback->Set(name, value);
    if (Legacy && (file.has_value() || !keepOld)) (void)Legacy->Delete(name);
    if (file.has_value()) writtenHere().note(name, value);
    return file;
  }
  writtenHere().note(name, value);
  if (Legacy && keepOld) {
    if (Legacy->Set(name, value).has_value()) {
      (void)Fallback->Delete(name);
      return base::Ok();
    }
    (void)Fallback->Set(name, value);
  } else {
    (void)Fallback->Delete(name);
  }
  if (Legacy) {
    auto old = Legacy->Delete(name);
    if (!old.has_value() && !notFound(old.error())) {
      return Error::Wrap("the older keychain item still holds the previous token", old.error());
    }
  }
  return base::Ok();
}

base::Status Layered::Delete(std::string_view name) {
  writtenHere().forget(name);
  auto primary = Primary->Delete(name);
  auto file = Fallback->Delete(name);
  base::Status old;
  if (Legacy) old = Legacy->Delete(name);
  if (!primary.has_value() && !notFound(primary.error())) return primary;
  if (!old.has_value() && !notFound(old.error())) return old;
  if (!file.has_value() && !notFound(file.error())) return file;
  return base::Ok();
}

}  // namespace ombix::store
