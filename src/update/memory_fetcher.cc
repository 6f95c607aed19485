/*
 * Answers fetches from a table of prepared bodies and errors, and counts requests and open
 * streams. fetch looks up the address under the mutex and gives each MemStream its own copy of the
 * Answer, so a later Serve or Fail does not change a stream already open. Reading takes no lock;
 * closing does, to lower the owner's count.
 */
#include "update/memory_fetcher.h"

#include <algorithm>
#include <cstring>

namespace ombix::update {

class MemoryFetcher::MemStream : public Stream {
 public:
  MemStream(MemoryFetcher* owner, base::ContextPtr ctx, Answer answer, std::size_t piece)
      : owner_(owner), ctx_(std::move(ctx)), answer_(std::move(answer)), piece_(piece) {}
  ~MemStream() override { Close(); }

  base::Result<std::size_t> Read(char* buf, std::size_t len) override {
    if (closed_) return base::ErrClosed;
    // Checked on every read, so a cancelled context wins over remaining bytes, the end and the
    // break.
    if (ctx_ && ctx_->Err()) return *ctx_->Err();
    std::size_t end = answer_.body.size();
    if (answer_.breakAfter) end = std::min(end, *answer_.breakAfter);
    if (pos_ >= end) {
      // With a 10-byte body, breakAfter 10 gives the error after the last byte, while breakAfter
      // 20 is never reached and the body ends normally.
      if (answer_.breakAfter && pos_ >= *answer_.breakAfter) return *answer_.breakError;
      return std::size_t{0};
    }
    std::size_t n = std::min({len, piece_, end - pos_});
    std::memcpy(buf, answer_.body.data() + pos_, n);
    pos_ += n;
    return n;
  }

  void Close() override {
    // The destructor closes again after an explicit Close; without this the count would drop
    // twice.
    if (closed_) return;
    closed_ = true;
    std::lock_guard<std::mutex> l(owner_->mu_);
    --owner_->open_;
  }

 private:
  MemoryFetcher* owner_;
  base::ContextPtr ctx_;
  Answer answer_;
  std::size_t piece_;
  std::size_t pos_ = 0;
  bool closed_ = false;
};

void MemoryFetcher::Serve(const std::string& address, std::string body, std::optional<std::size_t> breakAfter,
                          base::Error breakError) {
  std::lock_guard<std::mutex> l(mu_);
  answers_[address] = Answer{std::nullopt, std::move(body), breakAfter, std::move(breakError)};
}

void MemoryFetcher::Fail(const std::string& address, base::Error err) {
  std::lock_guard<std::mutex> l(mu_);
  answers_[address] = Answer{std::move(err), "", std::nullopt, std::nullopt};
}

void MemoryFetcher::SetPiece(std::size_t n) {
  std::lock_guard<std::mutex> l(mu_);
  // A piece of 0 would make Read return 0, which means the end of the body.
  piece_ = std::max<std::size_t>(n, 1);
}

Fetcher MemoryFetcher::AsFetcher() {
  return [this](const base::ContextPtr& ctx, const std::string& address) { return fetch(ctx, address); };
}

base::Result<StreamPtr> MemoryFetcher::fetch(const base::ContextPtr& ctx, const std::string& address) {
  std::lock_guard<std::mutex> l(mu_);
  // Recorded before the lookup, so failed and unknown addresses are listed too.
  requests_.push_back(address);
  auto it = answers_.find(address);
  if (it == answers_.end()) return base::Error("update server answered 404 Not Found");
  if (it->second.fail) return *it->second.fail;
  ++open_;
  return StreamPtr(new MemStream(this, ctx, it->second, piece_));
}

std::vector<std::string> MemoryFetcher::Requests() {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

int MemoryFetcher::Open() {
  std::lock_guard<std::mutex> l(mu_);
  return open_;
}

}  // namespace ombix::update
