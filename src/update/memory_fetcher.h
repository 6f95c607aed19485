// An in-memory Fetcher for tests of everything that downloads: addresses
// answer with bytes or an error, bodies are handed out in small pieces, and
// every request and every close is recorded. Safe from any thread; keep the
// MemoryFetcher alive while its Fetcher is in use.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "update/fetcher.h"

namespace ombix::update {

class MemoryFetcher {
 public:
  // address answers with body; when breakAfter is set, reading fails with
  // breakError once that many bytes were delivered.
  void Serve(const std::string& address, std::string body, std::optional<std::size_t> breakAfter = std::nullopt,
             base::Error breakError = base::Error("connection reset"));
  // address fails to open with err.
  void Fail(const std::string& address, base::Error err);
  // Pieces handed out per read (default 7 bytes, so that reads are split).
  void SetPiece(std::size_t n);

  Fetcher AsFetcher();

  std::vector<std::string> Requests();
  // Streams opened and not yet closed.
  int Open();

 private:
  struct Answer {
    std::optional<base::Error> fail;
    std::string body;
    std::optional<std::size_t> breakAfter;
    std::optional<base::Error> breakError;
  };
  class MemStream;
  base::Result<StreamPtr> fetch(const base::ContextPtr& ctx, const std::string& address);

  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> requests_;
  std::size_t piece_ = 7;
  int open_ = 0;
};

}  // namespace ombix::update
