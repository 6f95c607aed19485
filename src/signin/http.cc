/*
 * Sends the sign-in client's requests through libcurl. Post and Do both go through once(), which
 * runs a single request with redirects off and returns the status, the body and the target of a
 * redirect. Post loops over such hops under one deadline and asks the policy before it moves on;
 * Do makes one call and returns what came. The three callbacks work on one Transfer that lives on
 * once()'s stack while the blocking call runs. The address helpers build on split(), and
 * FormEncode writes bodies in a repeatable order.
 */
#include "signin/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include "base/text.h"
#include "base/url.h"

namespace ombix::signin {
namespace {

// libcurl's global setup has to come before the first handle; call_once makes concurrent first
// requests wait until it is done.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct URLParts {
  std::string scheme, host, port;
};

// The host is lowercased so that later comparisons ignore its case; the port stays empty when the
// address names none.
std::optional<URLParts> split(std::string_view address) {
  auto p = base::SplitURL(address, base::kURLAnyScheme);
  if (!p) return std::nullopt;
  return URLParts{std::move(p->scheme), base::ToLowerASCII(p->host), std::move(p->port)};
}

bool loopbackHost(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

// The reason phrases of the statuses a site is likely to send, for answers
// that carry none (HTTP/2).
std::string_view reasonOf(long status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

struct Transfer {
  const base::ContextPtr* ctx = nullptr;
  std::string body;
  std::size_t limit = kMaxAnswer;
  bool full = false;  // limit bytes taken; the rest is not read
  std::string statusLine;
};

// Takes what still fits and stops the transfer at the limit. With 65000 of 65536 bytes held and a
// chunk of 1000, 536 are appended, full is set and the error return ends the transfer; once() then
// counts that as success. A body of exactly the limit does not set full. body never grows past
// limit, so the subtraction cannot wrap.
std::size_t onBody(char* data, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::size_t len = size * n;
  std::size_t room = t->limit - t->body.size();
  t->body.append(data, std::min(len, room));
  if (len > room) {
    t->full = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

// libcurl hands over one header line per call, with its line end and no terminating zero, so the
// length comes from size * n. "HTTP/1.1 503 Service Unavailable" leaves "503 Service Unavailable".
// A return value other than the full length would fail the transfer.
std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::string_view line(data, size * n);
  // Each answer of a redirect chain starts again with its status line.
  if (line.starts_with("HTTP/")) {
    std::string l = base::TrimSpace(line);
    auto sp = l.find(' ');
    t->statusLine = sp == std::string::npos ? "" : base::TrimSpace(std::string_view(l).substr(sp + 1));
  }
  return size * n;
}

// A nonzero return makes libcurl abort, which is how a cancelled context gets out of the blocking
// call.
int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(self);
  return (*t->ctx)->IsDone() ? 1 : 0;
}

struct Hop {
  long status = 0;
  std::string statusLine;
  std::string body;
  std::string location;  // absolute, for a redirect
};

// Any HTTP status is a success here, 4xx and 5xx included; an error means that no usable answer
// came. left is the time for this hop alone.
base::Result<Hop> once(const base::ContextPtr& ctx, const HTTPClient& client, const std::string& url,
                       const std::string& method, std::string_view contentType, const std::string& body,
                       base::Duration left, const std::vector<std::string>& extraHeaders = {},
                       std::size_t limit = kMaxAnswer) {
  globalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return base::Error("could not start a request");
  CURL* e = easy.get();
  Transfer t;
  t.ctx = &ctx;
  t.limit = limit;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  // A POST waits for no "100 Continue".
  headers = curl_slist_append(headers, "Expect:");
  if (method == "POST" && !contentType.empty()) {
    headers = curl_slist_append(headers, ("Content-Type: " + std::string(contentType)).c_str());
  }
  for (const auto& h : extraHeaders) headers = curl_slist_append(headers, h.c_str());
  // libcurl keeps the pointer and does not copy the list, so it must live until the transfer is
  // over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, &curl_slist_free_all);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  if (method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // The body is not copied either; its size is set separately so that a zero byte inside does
    // not cut it short.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  // Redirect targets come back in here as url, so this also stops a redirect to another scheme
  // such as file.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  // libcurl reads 0 as no time limit. Less than a millisecond left would round down to that, hence
  // the floor of 1.
  auto ms = std::max<long long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  // Progress calls are off by default; without this line onProgress would not run and cancelling
  // would wait for the transfer to end.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  if (!client.CAFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, client.CAFile.c_str());
#ifdef _WIN32
  // OpenSSL has no roots of its own there: the Windows certificate store's.
  else curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  // Proxies come from the environment as libcurl reads them; a loopback
  // address is always reached directly.
  if (auto p = split(url); p && loopbackHost(p->host)) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");

  CURLcode rc = curl_easy_perform(e);
  // Cancellation comes back as the context's own error, so it must be tested before the general
  // failure below.
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx->IsDone()) return *ctx->Err();
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.full)) {
    std::string why = errbuf[0] ? base::TrimSpace(errbuf) : curl_easy_strerror(rc);
    return base::Errorf("{} {}: {}", method, url, why);
  }
  Hop h;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &h.status);
  h.statusLine = t.statusLine;
  // An HTTP/2 status line carries no phrase: "503" becomes "503 Service Unavailable", and a status
  // that reasonOf does not know stays a bare number.
  if (h.statusLine.empty() || h.statusLine.find(' ') == std::string::npos) {
    h.statusLine = std::to_string(h.status);
    if (auto r = reasonOf(h.status); !r.empty()) h.statusLine += " " + std::string(r);
  }
  h.body = std::move(t.body);
  char* loc = nullptr;
  // With following switched off, libcurl reports the target it would have gone to, made absolute.
  // The string belongs to the handle, so it is copied before the handle is freed.
  if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc) h.location = loc;
  return h;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

char hexDigit(unsigned v) { return "0123456789ABCDEF"[v & 15]; }

// The bytes are read as unsigned so that the shift gives the high digit for values above 0x7F too:
// "é" in UTF-8 is C3 A9 and becomes "%C3%A9".
void appendEscaped(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hexDigit(c >> 4);
      out += hexDigit(c);
    }
  }
}

}  // namespace

base::Result<Answer> Post(const base::ContextPtr& ctx, const HTTPClient& client, const std::string& url,
                          std::string_view contentType, const std::string& body, const RedirectPolicy& policy) {
  base::Duration limit = client.Timeout > base::Duration::zero() ? client.Timeout : base::Duration(kRequestTimeout);
  // One deadline covers the whole chain: if the first hop uses 10 of 30 seconds, 20 are left for
  // the others.
  auto deadline = base::SteadyClock::now() + limit;
  std::string at = url, method = "POST";
  for (int hops = 0;; ++hops) {
    if (auto err = ctx->Err()) return *err;
    auto left = deadline - base::SteadyClock::now();
    if (left <= base::Duration::zero()) return base::Errorf("{} {}: the request took longer than its limit", method, at);
    auto h = once(ctx, client, at, method, contentType, body, left);
    if (!h) return h.error();
    if (!isRedirect(h->status) || h->location.empty()) {
      return Answer{h->status, std::move(h->statusLine), std::move(h->body), at};
    }
    // hops counts the redirects already followed, so ten are followed and the eleventh ends the
    // request.
    if (hops >= kMaxRedirects) return base::Errorf("{} {}: stopped after {} redirects", method, url, kMaxRedirects);
    if (policy) {
      if (auto refused = policy(h->location)) return *refused;
    }
    // As browsers and HTTP clients do: 307 and 308 repeat the request, the
    // others turn it into a GET without a body.
    if (h->status != 307 && h->status != 308) method = "GET";
    // A method turned into GET stays GET: a 307 after a 302 repeats the GET, not the first POST.
    at = h->location;
  }
}

base::Result<Answer> Do(const base::ContextPtr& ctx, const HTTPClient& client, const Request& req) {
  if (auto err = ctx->Err()) return *err;
  base::Duration limit = client.Timeout > base::Duration::zero() ? client.Timeout : base::Duration(kRequestTimeout);
  auto h = once(ctx, client, req.URL, req.Method, req.ContentType, req.Body, limit, req.Headers, req.Limit);
  if (!h) return h.error();
  return Answer{h->status, std::move(h->statusLine), std::move(h->body), req.URL};
}

std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  auto sorted = fields;
  // The stable sort keeps fields with equal keys in the order the caller gave them.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out += '&';
    appendEscaped(out, k);
    out += '=';
    appendEscaped(out, v);
  }
  return out;
}

Place PlaceOf(std::string_view address) {
  auto p = split(address);
  if (!p) return {};
  std::string port = p->port;
  if (port.empty()) port = p->scheme == "https" ? "443" : p->scheme == "http" ? "80" : "";
  return {p->scheme, p->host, port};
}

std::string HostPortOf(std::string_view address) {
  auto p = split(address);
  if (!p) return "";
  return p->port.empty() ? p->host : p->host + ":" + p->port;
}

}  // namespace ombix::signin
