// What the link's tests share: a secret store in memory that can be made to
// fail, and a record of state reports. (Their clock is base::FakeClock.)
// Every method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "store/secrets.h"

namespace ombix::link::testing {

// Secrets in memory. Fail* make the next calls fail with the given error
// until cleared; OnGet runs (without the lock) before each Get.
class MemSecrets : public store::Secrets {
 public:
  base::Status Delete(std::string_view name) override;
  base::Result<std::string> Get(std::string_view name) override;
  base::Status Set(std::string_view name, std::string_view value) override;

  // Reads or writes the store without the failures and hooks.
  std::optional<std::string> Peek(const std::string& name);
  void Put(const std::string& name, const std::string& value);

  void FailGet(std::optional<base::Error> e);
  void FailSet(std::optional<base::Error> e);
  void FailDelete(std::optional<base::Error> e);
  void OnGet(std::function<void()> fn);
  // Runs fn once (without the lock) before the next Delete.
  void OnDelete(std::function<void()> fn);

 private:
  std::mutex mu_;
  std::map<std::string, std::string> values_;
  std::optional<base::Error> getErr_, setErr_, deleteErr_;
  std::function<void()> onGet_, onDelete_;
};

// The reports of OnState in order.
class StateLog {
 public:
  void Add(const std::string& state, const std::string& reason);
  std::vector<std::pair<std::string, std::string>> All();
  std::vector<std::string> States();
  // Waits until a report of state comes at position from or later; its
  // position, or nothing when limit passes.
  std::optional<std::size_t> Wait(const std::string& state, std::size_t from = 0,
                                  std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::size_t Size();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> reports_;
};

}  // namespace ombix::link::testing
