/*
 * Fetches a file over https with libcurl and hands it out as a stream that can survive broken
 * transfers. HTTPFetcher makes one Client for all its streams; each call opens a resumingBody and
 * returns once the head of the answer has been judged. After that the reader drives the transfer:
 * Read calls pump, pump runs libcurl, and libcurl's callbacks fill the Exchange that Read empties.
 * When a transfer breaks short of a known length, Read pauses and requests the rest from the first
 * byte it has not delivered.
 */
#include "update/http_fetcher.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/url.h"
#include "update/errors.h"

namespace ombix::update {
namespace {

using base::SteadyClock;
using std::chrono::milliseconds;

// Bytes received but not yet read are held up to this much; beyond it the
// transfer is paused until the reader catches up.
constexpr std::size_t kBufferCap = 1 << 20;
constexpr long kReceiveBuffer = 256 * 1024;

// libcurl's global setup has to come before its other calls; call_once keeps a second Fetcher from
// repeating it.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string durationText(base::Duration d) {
  return base::ShortNumber(std::chrono::duration<double>(d).count()) + "s";
}

struct URLParts {
  std::string scheme;
  std::string hostPort;  // host and port as written
};

std::optional<URLParts> splitURL(const std::string& url) {
  auto p = base::SplitURL(url);
  if (!p) return std::nullopt;
  return URLParts{std::move(p->scheme), p->port.empty() ? p->host : p->host + ":" + p->port};
}

// What the fetches of one Fetcher share: its settings, the DNS and TLS
// session caches and the pool of open connections.
class Client {
 public:
  explicit Client(FetcherOptions o) : options(std::move(o)) {
    globalInit();
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Client::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Client::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    // Fetches one after another (a library's files) reuse one connection.
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  // Each stream holds a shared_ptr to its Client and closes its handles before letting go of it,
  // so no easy handle still uses the share here.
  ~Client() { curl_share_cleanup(share_); }
  // libcurl holds this object's address as the user data of the lock callbacks, so a Client must
  // stay where it was built.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  CURLSH* share() const { return share_; }
  // Only the pause before a resume uses this clock. The time limits in pump read SteadyClock
  // directly, so a substituted clock does not move them.
  base::Clock& clock() const { return options.clock ? *options.clock : base::Clock::Real(); }

  const FetcherOptions options;

 private:
  // Each kind of shared data maps to one mutex, and the remainder keeps the index inside the
  // array. The access mode is ignored: shared access locks exclusively too.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Client*>(self)->mu_[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Client*>(self)->mu_[static_cast<std::size_t>(data) % kLocks].unlock();
  }
  static constexpr std::size_t kLocks = 16;
  std::array<std::mutex, kLocks> mu_;
  CURLSH* share_ = nullptr;
};

// One request and its answer.
struct Exchange {
  // Frees the header list only. The easy handle is released by finish, because it must leave the
  // multi handle first.
  ~Exchange() {
    if (headers) curl_slist_free_all(headers);
  }
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  SteadyClock::time_point started;
  // Start of the idle limit: set when the request is made, again at the end of the final head, and
  // at each piece of body.
  SteadyClock::time_point lastByte;
  // The answer's head.
  long status = 0;
  std::string statusText;  // code and reason phrase, "206 Partial Content"
  std::vector<std::pair<std::string, std::string>> fields;
  bool headersDone = false;
  // Body bytes received and not yet read: buf[pos:].
  std::string buf;
  std::size_t pos = 0;
  bool paused = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::size_t buffered() const { return buf.size() - pos; }

  // The first field of that name, trimmed; empty when there is none.
  std::string field(std::string_view name) const {
    for (const auto& [k, v] : fields) {
      if (base::EqualFoldASCII(k, name)) return v;
    }
    return "";
  }

  // libcurl's own message is the more specific one but may be empty; the general text for the
  // result code then stands in.
  std::string transportError() const {
    if (errbuf[0]) return errbuf;
    return curl_easy_strerror(result);
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto* ex = static_cast<Exchange*>(self);
    std::size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A status line starts a new head, so fields of an interim answer are dropped. "HTTP/1.1 206
    // Partial Content" leaves "206 Partial Content" as the text, and atol stops at the space and
    // gives 206.
    if (line.starts_with("HTTP/")) {
      ex->fields.clear();
      ex->headersDone = false;
      auto sp = line.find(' ');
      ex->statusText = sp == std::string_view::npos ? "" : base::TrimSpace(line.substr(sp + 1));
      ex->status = std::atol(ex->statusText.c_str());
    } else if (line.empty()) {
      // The end of a head; an interim 1xx answer is followed by another.
      if (ex->status >= 200) {
        ex->headersDone = true;
        ex->lastByte = SteadyClock::now();
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      ex->fields.emplace_back(std::string(line.substr(0, colon)), base::TrimSpace(line.substr(colon + 1)));
    }
    return n;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) {
    auto* ex = static_cast<Exchange*>(self);
    std::size_t n = size * count;
    // Returning the pause code makes libcurl keep this piece and deliver it again later, so
    // nothing is appended here. The test comes before the append, so the buffer can pass the cap
    // by one piece.
    if (ex->buffered() >= kBufferCap) {
      ex->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (ex->pos == ex->buf.size()) {
      ex->buf.clear();
      ex->pos = 0;
    } else if (ex->pos >= kBufferCap) {
      // Read bytes are cut off only once a full kBufferCap of them has piled up, which saves
      // moving the unread rest on each call.
      ex->buf.erase(0, ex->pos);
      ex->pos = 0;
    }
    ex->buf.append(data, n);
    ex->lastByte = SteadyClock::now();
    return n;
  }
};

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The stream HTTPFetcher returns: the body of one file over as many
// responses as it takes, resumed at the first byte not yet read.
class resumingBody : public Stream {
 public:
  resumingBody(base::ContextPtr ctx, std::shared_ptr<Client> client, std::string url)
      : ctx_(std::move(ctx)), client_(std::move(client)), url_(std::move(url)) {
    // Each stream has its own multi handle, so reading one does not drive another. The hook keeps
    // the handle and not this object, and so must be removed before the handle is cleaned up.
    multi_ = curl_multi_init();
    // A context that ends wakes a reader waiting on the network.
    wakeHook_ = ctx_->OnDone([m = multi_] { curl_multi_wakeup(m); });
  }
  ~resumingBody() override { Close(); }
  resumingBody(const resumingBody&) = delete;
  resumingBody& operator=(const resumingBody&) = delete;

  // Opens the first response; its failure is the fetch's error.
  base::Status Start() { return open(0); }

  base::Result<std::size_t> Read(char* buf, std::size_t len) override;
  void Close() override;

 private:
  base::Status open(std::int64_t offset);
  void closeBody();
  std::unique_ptr<Exchange> send(const std::string& target, std::int64_t offset);
  // Drives the transfer until the head of the answer is in (forHead) or body
  // bytes wait, or the transfer ended; an error for the caller's context, a
  // missing head or an idle body.
  base::Status pump(Exchange& ex, bool forHead);

  base::ContextPtr ctx_;
  std::shared_ptr<Client> client_;
  std::string url_;
  // Full length of the file from the first answer, or -1 when unknown; without it a break cannot
  // be resumed.
  std::int64_t total_ = -1;
  std::string etag_;
  // Bytes handed to the reader, which is also the offset of the next resume.
  std::int64_t got_ = 0;
  // Counts over the whole life of the stream; progress after a resume does not reset it.
  int resumes_ = 0;
  std::unique_ptr<Exchange> body_;
  // The final failure, repeated by every later Read.
  std::optional<base::Error> err_;
  bool eof_ = false;
  bool closed_ = false;
  CURLM* multi_ = nullptr;
  base::Context::CallbackId wakeHook_ = 0;
};

// Prepares a request and adds it to multi_; pump then moves it along. Gives null when the handle
// cannot be made or added. The Exchange sits on the heap because libcurl keeps pointers to it and
// to its errbuf.
std::unique_ptr<Exchange> resumingBody::send(const std::string& target, std::int64_t offset) {
  auto ex = std::make_unique<Exchange>();
  CURL* e = curl_easy_init();
  if (!e) return nullptr;
  ex->easy = e;
  const FetcherOptions& o = client_->options;
  curl_easy_setopt(e, CURLOPT_URL, target.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, client_->share());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are left to open, which checks the target's host before anything is sent there.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which do not mix with several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<milliseconds>(o.connectLimit).count()));
  // On Windows the else below belongs to this if, so no statement may come between them.
  if (!o.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, o.caFile.c_str());
#ifdef _WIN32
  // OpenSSL has no roots of its own there: the Windows certificate store's.
  else curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  // Without this, a proxy's "200" to CONNECT would reach onHeader and pass for the server's final
  // head.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, ex->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, ex.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, ex.get());
  if (offset > 0) {
    // The break may have left the pooled connection half-dead.
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    ex->headers = curl_slist_append(ex->headers, fmt::format("Range: bytes={}-", offset).c_str());
    // If the file has changed, the server answers 200 with the whole new file instead of 206, and
    // open refuses that rather than join two versions.
    if (!etag_.empty()) ex->headers = curl_slist_append(ex->headers, ("If-Range: " + etag_).c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, ex->headers);
  }
  ex->started = SteadyClock::now();
  ex->lastByte = ex->started;
  if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
    curl_easy_cleanup(e);
    ex->easy = nullptr;
    return nullptr;
  }
  return ex;
}

// The order matters: the handle leaves the multi handle, then is cleaned up, and only then goes
// the Exchange whose memory it points to. A null exchange is fine.
void finish(CURLM* multi, std::unique_ptr<Exchange>& ex) {
  if (!ex) return;
  if (ex->easy) {
    curl_multi_remove_handle(multi, ex->easy);
    curl_easy_cleanup(ex->easy);
  }
  ex.reset();
}

// Each round runs libcurl, tests for the goal, then for the context and the deadline, and then
// sleeps. As the goal comes first, bytes already received are still delivered after the context
// has ended.
base::Status resumingBody::pump(Exchange& ex, bool forHead) {
  const FetcherOptions& o = client_->options;
  for (;;) {
    if (ex.paused && ex.buffered() == 0) {
      // Cleared before the call, because libcurl may run onBody inside curl_easy_pause and that
      // may pause the transfer again.
      ex.paused = false;
      curl_easy_pause(ex.easy, CURLPAUSE_CONT);
    }
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == ex.easy) {
        ex.finished = true;
        ex.result = m->data.result;
      }
    }
    // A transfer that ended without a head also returns Ok, so open must still look at
    // headersDone.
    if (forHead ? (ex.headersDone || ex.finished) : (ex.buffered() > 0 || ex.finished)) return base::Ok();
    if (auto err = ctx_->Err()) return *err;
    auto now = SteadyClock::now();
    std::optional<SteadyClock::time_point> deadline;
    if (!ex.headersDone) {
      // Until the request is on its way the connect limit rules.
      curl_off_t sentAfter = 0;
      // Microseconds from the start until the request was about to be sent, 0 before that. With
      // 300000 here and a headerWait of 10 s, the deadline lies 10.3 s after started.
      curl_easy_getinfo(ex.easy, CURLINFO_PRETRANSFER_TIME_T, &sentAfter);
      if (sentAfter > 0) {
        deadline = ex.started + std::chrono::microseconds(sentAfter) + o.headerWait;
        if (now >= *deadline) return base::Error("timeout awaiting response headers");
      }
    } else {
      deadline = ex.lastByte + o.idleLimit;
      if (now >= *deadline) {
        return base::Errorf("the update server sent nothing for {}", durationText(o.idleLimit));
      }
    }
    milliseconds wait(1000);
    if (deadline) {
      // The cast drops fractions, so 0.4 ms left would become a wait of 0 and a busy loop; the
      // added millisecond prevents that. With 5 s left the wait is cut to 1 s.
      auto left = std::chrono::duration_cast<milliseconds>(*deadline - now) + milliseconds(1);
      wait = std::clamp(left, milliseconds(1), wait);
    }
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
}

// Requests the file from offset and sets body_ only when the answer fits. A resume starts again
// from url_, not from the address an earlier redirect led to.
base::Status resumingBody::open(std::int64_t offset) {
  auto first = splitURL(url_);
  if (!first) return base::Error("updates are fetched over https only");
  std::string target = url_;
  int requests = 0;
  std::unique_ptr<Exchange> ex;
  for (;;) {
    ex = send(target, offset);
    if (!ex) return base::Errorf("get {}: the request could not be made", base::Quote(target));
    ++requests;
    if (auto st = pump(*ex, true); !st.has_value()) {
      finish(multi_, ex);
      return base::Error::Wrap(fmt::format("get {}", base::Quote(target)), st.error());
    }
    if (!ex->headersDone) {
      // Copied out first, since finish destroys the Exchange that holds the message.
      std::string why = ex->transportError();
      finish(multi_, ex);
      return base::Errorf("get {}: {}", base::Quote(target), why);
    }
    // libcurl resolves a relative Location to a full address even when it does not follow it. A
    // redirect status without a Location falls through and is refused below as a failed answer.
    char* location = nullptr;
    if (isRedirect(ex->status) && curl_easy_getinfo(ex->easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
        location) {
      // The text belongs to the easy handle, so it is copied before finish frees that.
      std::string next = location;
      finish(multi_, ex);
      auto to = splitURL(next);
      // At most two redirects in a row, and only on to the same host and port over https.
      if (requests > kMaxRedirects || !to || to->scheme != "https" || to->hostPort != first->hostPort) {
        return base::Errorf("get {}: refusing a redirect away from the update host", base::Quote(next));
      }
      target = std::move(next);
      continue;
    }
    break;
  }
  bool good;
  if (offset == 0) {
    good = ex->status == 200;
  } else {
    // The range must match exactly: resuming at 1000 of 5000 bytes needs "bytes 1000-4999/5000".
    // Read resumes only with a known length, so total_ is not -1 here.
    good = ex->status == 206 &&
           ex->field("Content-Range") == fmt::format("bytes {}-{}/{}", offset, total_ - 1, total_);
  }
  if (!good) {
    std::string status = ex->statusText;
    long code = ex->status;
    finish(multi_, ex);
    // Only a refused first request carries a ServerAnswer; ServerStatus finds nothing in the error
    // of a failed resume.
    if (offset == 0) return base::Error::Typed(fmt::format("update server answered {}", status), ServerAnswer{code});
    return base::Errorf("the update server could not resume the download (it answered {})", status);
  }
  if (offset == 0) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(ex->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) length = -1;
    total_ = length >= 0 ? static_cast<std::int64_t>(length) : -1;
    // Only a strong validator may stand in If-Range; a weak one ("W/...") is dropped.
    std::string tag = ex->field("ETag");
    etag_ = !tag.empty() && tag[0] == '"' ? tag : "";
  }
  body_ = std::move(ex);
  return base::Ok();
}

void resumingBody::closeBody() { finish(multi_, body_); }

base::Result<std::size_t> resumingBody::Read(char* buf, std::size_t len) {
  // The stored error and the end of the stream are tested before closed_, so a stream that had
  // finished keeps its result after Close; one closed midway gives ErrClosed.
  if (err_) return *err_;
  if (eof_ || len == 0) return std::size_t{0};
  if (closed_ || !body_) return base::ErrClosed;
  for (;;) {
    Exchange& ex = *body_;
    // Buffered bytes go out before any failure is looked at, so at a resume got_ covers all that
    // arrived and nothing is fetched twice.
    if (ex.buffered() > 0) {
      std::size_t n = std::min(len, ex.buffered());
      std::memcpy(buf, ex.buf.data() + ex.pos, n);
      ex.pos += n;
      got_ += static_cast<std::int64_t>(n);
      return n;
    }
    std::optional<base::Error> failure;
    if (!ex.finished) {
      auto st = pump(ex, false);
      if (st.has_value()) continue;
      failure = st.error();
    } else if (ex.result == CURLE_OK && (total_ < 0 || got_ == total_)) {
      eof_ = true;
      closeBody();
      return std::size_t{0};
    } else if (ex.result == CURLE_OK) {
      failure = base::Error("unexpected end of stream");
    } else {
      failure = base::Error(ex.transportError());
    }
    // No resume without a known length to check the new range against, with all bytes already
    // delivered, with the resumes used up, or once the context has ended.
    if (total_ < 0 || got_ >= total_ || resumes_ >= kMaxResumes || ctx_->IsDone()) {
      closeBody();
      err_ = *failure;
      return *err_;
    }
    closeBody();
    ++resumes_;
    // Sleep gives false when the wait was cut short; the context's own error is then the final
    // one.
    if (!client_->clock().Sleep(ctx_, client_->options.resumePause)) {
      err_ = ctx_->Err().value_or(base::ErrCancelled);
      return *err_;
    }
    if (auto st = open(got_); !st.has_value()) {
      // A failed reopening is final even if resumes remain. The text names the first break and
      // then the new failure, and the latter stays reachable as the cause.
      err_ = base::Error::WithCause(failure->Text() + "; then " + st.error().Text(), st.error());
      return *err_;
    }
  }
}

void resumingBody::Close() {
  // The destructor calls Close too, and after the first call multi_ is gone.
  if (closed_) return;
  closed_ = true;
  closeBody();
  // Waits for a wake-up running on another thread before the handle goes.
  ctx_->RemoveOnDone(wakeHook_);
  curl_multi_cleanup(multi_);
  multi_ = nullptr;
}

}  // namespace

// Copies of the returned function share one Client, and a stream keeps that Client alive even
// after the Fetcher is gone.
Fetcher HTTPFetcher(FetcherOptions options) {
  auto client = std::make_shared<Client>(std::move(options));
  return [client](const base::ContextPtr& ctx, const std::string& url) -> base::Result<StreamPtr> {
    auto parts = splitURL(url);
    if (!parts || parts->scheme != "https") return base::Error("updates are fetched over https only");
    // The stream uses its context without testing for null, so a missing one is replaced by the
    // background context.
    auto body = std::make_unique<resumingBody>(ctx ? ctx : base::Context::Background(), client, url);
    TRY(body->Start());
    return StreamPtr(std::move(body));
  };
}

}  // namespace ombix::update
