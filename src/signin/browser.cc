// The browser way: a loopback web server for the length of one sign-in, the
// site's connect page opened in the user's browser, the redirect back judged
// (Host, state, error or code), the code traded for a token, and a short
// result page in Persian and English.
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "base/clock.h"
#include "base/text.h"
#include "signin/loopback.h"
#include "signin/signin.h"

namespace ombix::signin {
namespace {

using namespace std::chrono_literals;

// Used when the client's Wait is zero or negative.
constexpr auto kDefaultWait = 10min;
constexpr auto kHeaderLimit = 10s;
constexpr auto kShutdownGrace = 2s;

// n counts random bytes, not characters: 48 bytes give 64 characters, and 32 give 43 once the
// padding is gone. Both lengths lie within the 43 to 128 that PKCE allows for a verifier.
std::string randomText(std::size_t n) {
  std::string bytes(n, '\0');
  base::Random::Secure().Fill(std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), n));
  return base64URL(bytes);
}


// What the tasks of one browser sign-in share.
struct Exchange {
  std::string expectedState;
  std::string verifier;
  std::string redirect;
  int port = 0;
  // Ends at the time limit, when the caller's context ends, or when Browser shuts down; the token
  // exchange runs under it too.
  base::ContextPtr waiting;
  std::mutex handlerMu;  // one redirect handled at a time, its exchange included
  // Guards done and the offer for a moment only. It is taken while handlerMu is held, never the
  // other way round.
  std::mutex doneMu;
  bool done = false;
  base::Slot<base::Result<Token>> outcome;

  // Wakes Browser, which then starts the shutdown, so handlers fill in their response before
  // calling this.
  void handOver(base::Result<Token> r) {
    std::lock_guard<std::mutex> l(doneMu);
    done = true;
    outcome.Offer(std::move(r));
  }
  bool isDone() {
    std::lock_guard<std::mutex> l(doneMu);
    return done;
  }
};

void answer(httplib::Response& res, const Page& p) {
  res.status = p.Status;
  for (const auto& [k, v] : p.Headers) {
    // set_content below sets the type itself; copying it here as well could send the header twice.
    if (k != "Content-Type") res.set_header(k, v);
  }
  res.set_content(p.Body, "text/html; charset=utf-8");
}

}  // namespace

std::string base64URL(std::string_view bytes) {
  // Base64 makes 4 characters from each started group of 3 bytes, and EVP_EncodeBlock also writes
  // a closing NUL, hence the extra 1. For 32 bytes that is 45 places, of which n reports 44 and
  // one '=' is then dropped.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    // The URL alphabet replaces the two characters that have a meaning of their own in queries and
    // paths.
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// The hash is taken over the verifier's text as it is later sent, not over the random bytes behind
// it. The 32 digest bytes become 43 characters.
std::string Challenge(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> sum{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), sum.data());
  return base64URL(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
}

std::string Client::AuthorizeURL(const std::string& redirect, const std::string& state,
                                 const std::string& challenge) const {
  // A base with trailing slashes would otherwise give a double slash before the path.
  std::string b = Base;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b + "/cad/connect?" +
         FormEncode({{"client_id", kClientID},
                     {"code_challenge", challenge},
                     {"code_challenge_method", "S256"},
                     {"device_id", Device.ID},
                     {"device_name", Device.Name},
                     {"platform", Device.Platform},
                     {"redirect_uri", redirect},
                     {"response_type", "code"},
                     {"state", state},
                     {"v", Device.Version}});
}

// Works character by character in one pass, so the '&' of an entity just written is not escaped
// again. Both quote marks are covered, which makes the result fit for attribute values too.
std::string escapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

// Both messages are escaped here, so callers pass plain text, including error descriptions and
// e-mail addresses that came from the site. The policy header permits inline style and nothing
// else, so a script or an outside image added to this page would not load.
Page page(int status, bool success, std::string_view english, std::string_view persian) {
  std::string title = success ? "Ombix: connected · اومبیکس: وصل شد" : "Ombix: not connected · اومبیکس: وصل نشد";
  Page p;
  p.Status = status;
  p.Headers = {
      {"Content-Type", "text/html; charset=utf-8"},
      {"Cache-Control", "no-store"},
      {"Content-Security-Policy",
       "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Content-Type-Options", "nosniff"},
  };
  p.Body = std::string(R"(<!DOCTYPE html>
<html lang="fa" dir="rtl">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>)") + escapeHTML(title) + R"(</title>
<style>
:root { color-scheme: light dark; }
body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
  font: 16px/1.6 system-ui, -apple-system, "Segoe UI", Tahoma, sans-serif; background: #ffffff; color: #1d2939; }
@media (prefers-color-scheme: dark) { body { background: #101828; color: #f2f4f7; } }
main { max-width: 30rem; padding: 2rem 1.5rem; text-align: center; }
.mark { font-size: 4rem; line-height: 1; color: )" + (success ? "#067647" : "#b42318") + R"(; }
.en { direction: ltr; opacity: 0.8; }
</style>
</head>
<body>
<main>
<div class="mark" aria-hidden="true">)" + (success ? "✓" : "✕") + R"(</div>
<p><b>اومبیکس</b> · <span lang="en" dir="ltr">Ombix</span></p>
<p class="fa">)" + escapeHTML(persian) + R"(</p>
<p class="en" lang="en" dir="ltr">)" + escapeHTML(english) + R"(</p>
</main>
</body>
</html>
)";
  return p;
}

// Handlers on the server's threads judge the redirect and put one result into the shared Exchange,
// while this thread waits for it. Everything started here is stopped and joined before the call
// returns.
base::Result<Token> Client::Browser(const base::ContextPtr& ctx) const {
  auto l = Listen ? Listen() : LoopbackListener();
  if (!l) {
    return base::Error::WithCause(fmt::format("{}: no loopback port: {}", ErrBrowserUnavailable.Text(), l.error().Text()),
                                  ErrBrowserUnavailable);
  }
  auto x = std::make_shared<Exchange>();
  x->port = l->Port;
  x->redirect = "http://127.0.0.1:" + std::to_string(l->Port) + "/callback";
  x->verifier = randomText(48);
  x->expectedState = randomText(32);
  // Derived from ctx, so the caller's cancellation reaches both the wait below and an exchange
  // under way.
  x->waiting = base::Context::WithTimeout(ctx, Wait > base::Duration::zero() ? Wait : base::Duration(kDefaultWait));

  auto server = std::make_shared<LoopbackServer>();
  server->adopt(l->FD);
  server->set_read_timeout(kHeaderLimit);
  // One request per connection: an idle connection a browser keeps open
  // must not hold the shutdown up.
  server->set_keep_alive_max_count(1);
  server->new_task_queue = [] { return new httplib::ThreadPool(4); };
  // A plain pointer is enough because the serving thread is joined before Browser returns, so no
  // handler outlives the client.
  const Client* self = this;
  auto callback = [x, self](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/callback") {
      res.status = 404;
      res.set_content("404 page not found", "text/plain; charset=utf-8");
      return;
    }
    std::string host = req.get_header_value("Host");
    std::string port = std::to_string(x->port);
    // A web page whose own host name resolves to this computer sends that name in Host and stops
    // here. The port must match as well.
    if (host != "127.0.0.1:" + port && host != "localhost:" + port) {
      res.status = 421;
      res.set_content("wrong host", "text/plain; charset=utf-8");
      return;
    }
    // A wrong state leaves the outcome untouched, so a stray or old link cannot end the sign-in
    // and the real redirect can still arrive. The test comes before the lock, so such requests do
    // not queue behind a running exchange.
    if (!sameText(req.get_param_value("state"), x->expectedState)) {
      self->log("sign-in callback with a state that does not match; ignored");
      answer(res, page(400, false, "This sign-in link is not the one this computer started. Start again from Ombix.",
                       "این پیوند ورود از این رایانه شروع نشده است. از اومبیکس دوباره شروع کنید."));
      return;
    }
    // Held through the exchange: a reloaded callback waits here, then finds the sign-in done
    // instead of trading the same code a second time.
    std::lock_guard<std::mutex> lock(x->handlerMu);
    if (x->isDone()) {
      answer(res, page(200, false, "This sign-in is already finished. You can close this tab.",
                       "این ورود پیشتر انجام شده است. میتوانید این زبانه را ببندید."));
      return;
    }
    // The error is looked at before the code, so an answer carrying both counts as a failure.
    if (std::string code = req.get_param_value("error"); !code.empty()) {
      if (code == "access_denied") {
        answer(res, page(200, false, "Sign-in cancelled. You can close this tab.", "ورود لغو شد. میتوانید این زبانه را ببندید."));
        x->handOver(ErrCancelled);
        return;
      }
      Error e{code, req.get_param_value("error_description")};
      answer(res, page(200, false, "Sign-in failed: " + e.Text(), "ورود انجام نشد."));
      x->handOver(e.AsError());
      return;
    }
    if (std::string code = req.get_param_value("code"); !code.empty()) {
      // The verifier must be the one whose challenge went into the authorize URL, and the redirect
      // must be the same text; the site compares both with what it received then.
      auto t = self->exchange(x->waiting, {{"client_id", kClientID},
                                           {"code", code},
                                           {"code_verifier", x->verifier},
                                           {"grant_type", "authorization_code"},
                                           {"redirect_uri", x->redirect}});
      // A failed exchange also finishes the sign-in; a new attempt needs a new call with fresh
      // state and verifier.
      if (!t) {
        answer(res, page(200, false, "Sign-in failed: " + t.error().Text() + " Start again from Ombix.",
                         "ورود انجام نشد. از اومبیکس دوباره شروع کنید."));
      } else {
        std::string email = t->Account.Email.empty() ? "" : " (" + t->Account.Email + ")";
        answer(res, page(200, true, "Connected" + email + ". You can close this tab and go back to your CAD app.",
                         "وصل شد" + email + ". میتوانید این زبانه را ببندید و به برنامهٔ طراحی برگردید."));
      }
      // The move comes last because the pages above still read the account and the error from t.
      x->handOver(std::move(t));
      return;
    }
    // Nothing is handed over here, so the sign-in keeps waiting for a complete answer.
    answer(res, page(400, false, "The answer has no code. Start again from Ombix.", "پاسخ کد ندارد. از اومبیکس دوباره شروع کنید."));
  };
  // The pattern takes every path, so the handler itself decides on the 404.
  for (auto route : {&httplib::Server::Get, &httplib::Server::Post, &httplib::Server::Put, &httplib::Server::Delete,
                     &httplib::Server::Options, &httplib::Server::Patch}) {
    (server.get()->*route)(".*", callback);
  }

  auto ended = std::make_shared<base::Signal>();
  std::jthread serving([server, ended] {
    server->listen_after_bind();
    ended->Fire();
  });
  // stop() acts only on a running server; wait until it runs (or already failed).
  while (!server->is_running() && !ended->Fired()) std::this_thread::sleep_for(1ms);
  // Declared after serving, so it is destroyed first on each return below. Otherwise the jthread's
  // own destructor would join a server that nobody had told to stop.
  struct Stop {
    std::shared_ptr<LoopbackServer> server;
    std::shared_ptr<base::Signal> ended;
    std::shared_ptr<Exchange> x;
    std::jthread& serving;
    ~Stop() {
      // Requests in flight get a short grace, independent of the caller;
      // then the waiting context ends whatever they still wait for.
      server->stop();
      // Returns as soon as the server has ended, so the full 2 s pass only when a request is still
      // running.
      ended->WaitFor(kShutdownGrace);
      x->waiting->Cancel();
      serving.join();
    }
  } stop{server, ended, x, serving};

  if (!Open) {
    return base::Error::WithCause(fmt::format("{}: no browser", ErrBrowserUnavailable.Text()), ErrBrowserUnavailable);
  }
  // Opened only after the server runs, since a user already signed in may be redirected back at
  // once.
  if (auto s = Open(AuthorizeURL(x->redirect, x->expectedState, Challenge(x->verifier))); !s) {
    return base::Error::WithCause(fmt::format("{}: {}", ErrBrowserUnavailable.Text(), s.error().Text()),
                                  ErrBrowserUnavailable);
  }
  log("opened the browser for sign-in at " + Base);
  if (base::WaitFirst(x->waiting, {&x->outcome}) == 0) return std::move(*x->outcome.TryTake());
  // The waiting context ends for the caller's reason or its own limit; an error on ctx means the
  // caller's, and otherwise time ran out.
  if (auto err = ctx->Err()) return *err;
  return ErrTimeout;
}

}  // namespace ombix::signin
