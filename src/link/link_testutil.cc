/*
 * Implements the in-memory secret store and the state log, each guarding its data with its own
 * mutex. Get and Delete work in two locked steps: they fetch the hook, run it unlocked, then lock
 * again to apply the set failure or touch the values. A hook can therefore call the store itself
 * and change what the operation under way will find.
 */
#include "link/link_testutil.h"

namespace ombix::link::testing {

base::Status MemSecrets::Delete(std::string_view name) {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The swap leaves onDelete_ empty, which makes the hook run once; a hook set while it runs is
    // kept for the next Delete.
    hook.swap(onDelete_);
  }
  if (hook) hook();
  std::lock_guard<std::mutex> l(mu_);
  // A set failure returns before the erase, so the value stays. Deleting a missing name succeeds.
  if (deleteErr_) return *deleteErr_;
  values_.erase(std::string(name));
  return base::Ok();
}

base::Result<std::string> MemSecrets::Get(std::string_view name) {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Copied, not taken, so the hook runs before every Get until it is replaced.
    hook = onGet_;
  }
  if (hook) hook();
  std::lock_guard<std::mutex> l(mu_);
  // A set failure wins over ErrNotFound, even for a name that is not stored.
  if (getErr_) return *getErr_;
  auto it = values_.find(std::string(name));
  if (it == values_.end()) return store::ErrNotFound;
  return it->second;
}

base::Status MemSecrets::Set(std::string_view name, std::string_view value) {
  std::lock_guard<std::mutex> l(mu_);
  // On failure the old value stays.
  if (setErr_) return *setErr_;
  values_[std::string(name)] = std::string(value);
  return base::Ok();
}

std::optional<std::string> MemSecrets::Peek(const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = values_.find(name);
  // Tells a missing name (nothing) from a stored empty string.
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void MemSecrets::Put(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> l(mu_);
  values_[name] = value;
}

void MemSecrets::FailGet(std::optional<base::Error> e) {
  std::lock_guard<std::mutex> l(mu_);
  getErr_ = std::move(e);
}

void MemSecrets::FailSet(std::optional<base::Error> e) {
  std::lock_guard<std::mutex> l(mu_);
  setErr_ = std::move(e);
}

void MemSecrets::FailDelete(std::optional<base::Error> e) {
  std::lock_guard<std::mutex> l(mu_);
  deleteErr_ = std::move(e);
}

void MemSecrets::OnGet(std::function<void()> fn) {
  std::lock_guard<std::mutex> l(mu_);
  onGet_ = std::move(fn);
}

void MemSecrets::OnDelete(std::function<void()> fn) {
  std::lock_guard<std::mutex> l(mu_);
  onDelete_ = std::move(fn);
}

void StateLog::Add(const std::string& state, const std::string& reason) {
  std::lock_guard<std::mutex> l(mu_);
  reports_.emplace_back(state, reason);
  cv_.notify_all();
}

std::vector<std::pair<std::string, std::string>> StateLog::All() {
  std::lock_guard<std::mutex> l(mu_);
  return reports_;
}

std::vector<std::string> StateLog::States() {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> out;
  for (auto& [s, r] : reports_) out.push_back(s);
  return out;
}

std::optional<std::size_t> StateLog::Wait(const std::string& state, std::size_t from,
                                          std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(mu_);
  std::optional<std::size_t> found;
  // The check also runs before the first wait, so a report already logged counts. Each wake scans
  // again from the start position, so the earliest match is returned; on a timeout found stays
  // empty.
  cv_.wait_for(l, limit, [&] {
    for (std::size_t i = from; i < reports_.size(); ++i) {
      if (reports_[i].first == state) {
        found = i;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::size_t StateLog::Size() {
  std::lock_guard<std::mutex> l(mu_);
  return reports_.size();
}

}  // namespace ombix::link::testing
