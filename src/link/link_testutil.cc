#include "link/link_testutil.h"

namespace ombix::link::testing {

base::WallClock::time_point TestClock::Now() {
  std::lock_guard<std::mutex> l(mu_);
  return base::WallClock::time_point(std::chrono::seconds(1767225600)) +
         std::chrono::duration_cast<base::WallClock::duration>(now_);
}

base::SteadyClock::time_point TestClock::Steady() {
  std::lock_guard<std::mutex> l(mu_);
  return base::SteadyClock::time_point(now_);
}

bool TestClock::Sleep(const base::ContextPtr& ctx, base::Duration d) {
  std::unique_lock<std::mutex> l(mu_);
  base::Duration wake = now_ + d;
  bool counted = d != ignore_;
  if (counted) {
    sleeps_.push_back(d);
    ++sleeping_;
  } else {
    ++ignored_;
  }
  cv_.notify_all();
  base::Context::CallbackId hook = 0;
  if (ctx) {
    l.unlock();
    hook = ctx->OnDone([this] {
      std::lock_guard<std::mutex> g(mu_);
      cv_.notify_all();
    });
    l.lock();
  }
  cv_.wait(l, [&] { return now_ >= wake || (ctx && ctx->IsDone()); });
  bool slept = now_ >= wake;
  if (counted) --sleeping_;
  cv_.notify_all();
  l.unlock();
  if (ctx) ctx->RemoveOnDone(hook);
  return slept;
}

void TestClock::Advance(base::Duration d) {
  std::lock_guard<std::mutex> l(mu_);
  now_ += d;
  cv_.notify_all();
}

std::optional<base::Duration> TestClock::WaitSleep(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(mu_);
  if (!cv_.wait_for(l, limit, [&] { return sleeps_.size() >= n; })) return std::nullopt;
  return sleeps_[n - 1];
}

std::size_t TestClock::Count() {
  std::lock_guard<std::mutex> l(mu_);
  return sleeps_.size();
}

bool TestClock::WaitIgnored(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, limit, [&] { return ignored_ >= n; });
}

int TestClock::Sleeping() {
  std::lock_guard<std::mutex> l(mu_);
  return sleeping_;
}

base::Status MemSecrets::Delete(std::string_view name) {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> l(mu_);
    hook.swap(onDelete_);
  }
  if (hook) hook();
  std::lock_guard<std::mutex> l(mu_);
  if (deleteErr_) return *deleteErr_;
  values_.erase(std::string(name));
  return base::Ok();
}

base::Result<std::string> MemSecrets::Get(std::string_view name) {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> l(mu_);
    hook = onGet_;
  }
  if (hook) hook();
  std::lock_guard<std::mutex> l(mu_);
  if (getErr_) return *getErr_;
  auto it = values_.find(std::string(name));
  if (it == values_.end()) return store::ErrNotFound;
  return it->second;
}

base::Status MemSecrets::Set(std::string_view name, std::string_view value) {
  std::lock_guard<std::mutex> l(mu_);
  if (setErr_) return *setErr_;
  values_[std::string(name)] = std::string(value);
  return base::Ok();
}

std::optional<std::string> MemSecrets::Peek(const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = values_.find(name);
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
