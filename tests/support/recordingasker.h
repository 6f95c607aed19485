// Desktop dialogs answered by a test: every question, prompt and notice is
// recorded as "kind|title|text" ("ask", "prompt", "tell"); questions answer
// yes, prompts answer, as the test set. Any thread may show a dialog.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "confirm/confirm.h"

namespace ombix::testing {

class RecordingAsker : public confirm::Asker, public confirm::Teller {
 public:
  bool Ask(const base::ContextPtr&, std::string_view title, std::string_view text) override {
    record("ask", title, text);
    return yes.load();
  }
  std::string Prompt(const base::ContextPtr&, std::string_view title, std::string_view text) override {
    record("prompt", title, text);
    std::lock_guard<std::mutex> l(mu_);
    return answer_;
  }
  void Tell(const base::ContextPtr&, std::string_view title, std::string_view text) override {
    record("tell", title, text);
  }
  void answer(std::string text) {
    std::lock_guard<std::mutex> l(mu_);
    answer_ = std::move(text);
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  // Waits until n dialogs have been shown in all.
  bool waitFor(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (seen().size() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::atomic<bool> yes{false};

 private:
  void record(std::string_view kind, std::string_view title, std::string_view text) {
    std::lock_guard<std::mutex> l(mu_);
    seen_.push_back(std::string(kind) + "|" + std::string(title) + "|" + std::string(text));
  }
  std::mutex mu_;
  std::string answer_;
  std::vector<std::string> seen_;
};

}  // namespace ombix::testing
