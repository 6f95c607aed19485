/*
 * Holds credentials in a map behind one mutex that each method takes for its whole length, so
 * tests may call from several threads. A read, write or delete returns its injected error, when
 * one is set, before it touches the map, so a forced failure leaves the stored items as they were.
 */
#include "platform/credentials.h"

namespace ombix::platform {

const base::Error ErrNoCredential = base::Error::Sentinel("element not found");

base::Result<std::string> MemoryCredentials::Read(std::string_view target) {
  std::lock_guard<std::mutex> l(mu_);
  if (failRead_) return *failRead_;
  auto it = items_.find(target);
  if (it == items_.end()) return ErrNoCredential;
  return it->second.Blob;
}

base::Status MemoryCredentials::Write(const Credential& c) {
  std::lock_guard<std::mutex> l(mu_);
  // Counted before the injected error is looked at, so a refused write counts too.
  ++writes_;
  if (failWrite_) return *failWrite_;
  items_[c.Target] = c;
  return base::Ok();
}

base::Status MemoryCredentials::Delete(std::string_view target) {
  std::lock_guard<std::mutex> l(mu_);
  ++deletes_;
  if (failDelete_) return *failDelete_;
  auto it = items_.find(target);
  // A second delete of the same target ends here, yet deletes_ has counted both.
  if (it == items_.end()) return ErrNoCredential;
  items_.erase(it);
  return base::Ok();
}

void MemoryCredentials::FailReads(std::optional<base::Error> err) {
  std::lock_guard<std::mutex> l(mu_);
  failRead_ = std::move(err);
}
void MemoryCredentials::FailWrites(std::optional<base::Error> err) {
  std::lock_guard<std::mutex> l(mu_);
  failWrite_ = std::move(err);
}
void MemoryCredentials::FailDeletes(std::optional<base::Error> err) {
  std::lock_guard<std::mutex> l(mu_);
  failDelete_ = std::move(err);
}

std::optional<Credential> MemoryCredentials::Find(std::string_view target) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = items_.find(target);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

int MemoryCredentials::Writes() {
  std::lock_guard<std::mutex> l(mu_);
  return writes_;
}

int MemoryCredentials::Deletes() {
  std::lock_guard<std::mutex> l(mu_);
  return deletes_;
}

}  // namespace ombix::platform
