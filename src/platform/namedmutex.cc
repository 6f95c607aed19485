/*
 * Checks and strips the session prefix of mutex names, and implements the in-memory mutexes.
 * Create puts the full name into a set and returns a Holder whose destructor takes it out again.
 * The set and its lock are shared pointers, so a Holder may outlive the MemoryMutexes that made
 * it.
 */
#include "platform/namedmutex.h"

namespace ombix::platform {

const base::Error ErrMutexExists = base::Error::Sentinel("the mutex already exists");

namespace {
constexpr std::string_view kSessionNamespace = "Local\\";
}  // namespace

base::Result<std::string> MutexBareName(std::string_view name) {
  if (name.substr(0, kSessionNamespace.size()) != kSessionNamespace) {
    return base::Error("invalid mutex name: it must begin with Local\\");
  }
  std::string_view bare = name.substr(kSessionNamespace.size());
  // The explicit length 3 keeps the NUL among the refused characters; a plain literal would end
  // before it. "Local\app.one" passes and yields "app.one".
  if (bare.empty() || bare == "." || bare == ".." || bare.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return base::Error("invalid mutex name");
  }
  return std::string(bare);
}

class MemoryMutexes::Holder : public HeldMutex {
 public:
  Holder(std::shared_ptr<std::mutex> mu, std::shared_ptr<std::set<std::string, std::less<>>> held, std::string name)
      : mu_(std::move(mu)), held_(std::move(held)), name_(std::move(name)) {}
  ~Holder() override {
    std::lock_guard<std::mutex> l(*mu_);
    held_->erase(name_);
  }

 private:
  std::shared_ptr<std::mutex> mu_;
  std::shared_ptr<std::set<std::string, std::less<>>> held_;
  std::string name_;
};

base::Result<std::unique_ptr<HeldMutex>> MemoryMutexes::Create(std::string_view name) {
  std::lock_guard<std::mutex> l(*mu_);
  // Lookup and insertion happen under one lock, so two threads creating the same name cannot both
  // succeed.
  if (held_->count(name)) return ErrMutexExists;
  held_->insert(std::string(name));
  return std::unique_ptr<HeldMutex>(std::make_unique<Holder>(mu_, held_, std::string(name)));
}

bool MemoryMutexes::Held(std::string_view name) {
  std::lock_guard<std::mutex> l(*mu_);
  return held_->count(name) > 0;
}

}  // namespace ombix::platform
