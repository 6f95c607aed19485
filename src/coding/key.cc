/*
 * Fetches the user's coding key from the signed-in site, checks the gateway addresses that come
 * with it, and lists the models that the gateway offers. The page's functions read the stored
 * origin and pairing token, pass them to the key request, and use the key from the answer for the
 * model request. Parsing is kept apart from the network calls, so the same checks can run on plain
 * text. Failures come back as error values, with one shared error for a computer that is not
 * signed in.
 */
#include "coding/key.h"

#include <re2/re2.h>

#include "base/json.h"
#include "base/text.h"
#include "coding/settings.h"
#include "components/store.h"
#include "prefs/prefs.h"
#include "store/defaultsecrets.h"
#include "store/secrets.h"

namespace ombix::coding {

const base::Error ErrNotSignedIn = base::Error::Sentinel("this computer is not signed in");

namespace {

constexpr auto kPageLimit = std::chrono::seconds(30);

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Compares exact text: another spelling of a loopback address does not count, while IPv6 is taken
// with or without brackets.
bool loopback(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

// The key goes only where it travels encrypted, or stays on this computer.
bool safeGateway(const std::string& address) {
  auto p = signin::PlaceOf(address);
  return p.Scheme == "https" || (p.Scheme == "http" && loopback(p.Host));
}

}  // namespace

std::string_view MainGateway() { return OMBIX_MAIN_GATEWAY; }
std::string_view SecondGateway() { return OMBIX_SECOND_GATEWAY; }

base::Result<AppKey> readKeyAnswer(std::string_view body) {
  const base::Error noKey("the platform answered without a coding key");
  auto v = base::json::Parse(body);
  if (!v || !v->is_object()) return noKey;
  AppKey k;
  // A missing member becomes empty text here, and the check below refuses an empty key or
  // Anthropic address.
  k.Key = base::json::StringField(*v, "key").value_or("");
  k.OpenAIBase = base::json::StringField(*v, "openaiBaseUrl").value_or("");
  k.AnthropicBase = base::json::StringField(*v, "anthropicBaseUrl").value_or("");
  if (k.Key.empty() || k.AnthropicBase.empty()) return noKey;
  k.AnthropicBase = trimSlashes(k.AnthropicBase);
  if (trimSlashes(k.OpenAIBase) != k.AnthropicBase + "/v1") {
    return base::Error("the platform named two different gateways");
  }
  // The swap comes before the https check, so that check sees the address that is really handed
  // out.
  if (k.AnthropicBase == trimSlashes(std::string(SecondGateway()))) {
    k.AnthropicBase = trimSlashes(std::string(MainGateway()));
    k.OpenAIBase = k.AnthropicBase + "/v1";
  }
  if (!safeGateway(k.AnthropicBase)) return base::Error("the platform named a gateway that is not https");
  return k;
}

base::Result<AppKey> FetchKey(const base::ContextPtr& ctx, const signin::HTTPClient& client,
                              const std::string& origin, const std::string& token) {
  if (token.empty()) return ErrNotSignedIn;
  signin::Request req;
  req.Method = "POST";
  req.URL = trimSlashes(origin) + "/api/harness-keys/app";
  req.Headers = {"Authorization: Bearer " + token};
  req.Limit = kMostKeyAnswer;
  auto ans = signin::Do(ctx, client, req);
  if (!ans) return base::Error::WithCause("could not reach " + origin + ": " + ans.error().Text(), ans.error());
  // A refused token gives the same error as a missing one, so callers treat both as signed out.
  if (ans->Status == 401) return ErrNotSignedIn;
  if (ans->Status == 200) return readKeyAnswer(ans->Body);
  // The code is optional: a body that is not a JSON object leaves it empty and the status alone is
  // reported.
  std::string code;
  if (auto v = base::json::Parse(ans->Body); v && v->is_object()) {
    code = base::json::StringField(*v, "code").value_or("");
  }
  return base::Errorf("the platform answered {} {}", ans->Status, code);
}

bool keepModel(std::string_view id) {
  // Matches anywhere in the name and in any case, except the last entry, which must be the whole
  // name: "harness_advisor-2" is kept.
  static const RE2 skip("(?i)embed|image|tts|whisper|transcri|speech|rerank|moderation|astra|^harness_advisor$");
  return !id.empty() && !id.starts_with("via-") && !RE2::PartialMatch(id, skip);
}

base::Result<std::vector<std::string>> readModels(std::string_view body) {
  auto v = base::json::Parse(body);
  if (!v) return v.error();
  std::vector<std::string> out;
  const auto* data = v->is_object() ? base::json::Field(*v, "data") : nullptr;
  // Readable JSON without a "data" array is an empty list, not an error.
  if (!data || !data->is_array()) return out;
  for (const auto& m : *data) {
    if (!m.is_object()) continue;
    std::string id = base::json::StringField(m, "id").value_or("");
    if (keepModel(id)) out.push_back(std::move(id));
  }
  return out;
}

base::Result<std::vector<std::string>> KeyModels(const base::ContextPtr& ctx, const signin::HTTPClient& client,
                                                 const AppKey& key) {
  signin::Request req;
  req.URL = key.AnthropicBase + "/v1/models";
  req.Headers = {"Authorization: Bearer " + key.Key};
  req.Limit = kMostModelList;
  auto ans = signin::Do(ctx, client, req);
  if (!ans) return base::Error::Wrap("could not reach the gateway", ans.error());
  if (ans->Status != 200) return base::Errorf("the gateway answered {}", ans->Status);
  return readModels(ans->Body);
}

Page codingPage(const std::string& stateFolder) {
  Page p;
  p.Key = [stateFolder](const base::ContextPtr& ctx) -> base::Result<AppKey> {
    // Read anew on each call, so a sign-in or sign-out after the page was built takes effect.
    auto prefs = prefs::Load(stateFolder);
    std::string origin = prefs ? prefs->Origin : "";
    auto token = store::secretsIn(stateFolder)->Get(store::kPairingToken);
    if (!token || token->empty() || origin.empty()) return ErrNotSignedIn;
    auto bounded = base::Context::WithTimeout(ctx, kPageLimit);
    return FetchKey(bounded, signin::HTTPClient{kPageLimit, ""}, origin, *token);
  };
  p.Setup = [stateFolder](const base::ContextPtr& ctx, const std::vector<std::string>& env,
                          const std::vector<std::string>& args) -> RunResult {
    auto held = components::In(stateFolder).Use("ombix-setup");
    if (!held) return RunResult{"", ErrNotInstalled};
    RunResult r = Run(ctx, held->Folder, ExecRunner, env, args);
    // Released after the run has ended, so the component stays held while its tool works.
    held->Release();
    return r;
  };
  // Captures a copy of the key function rather than the page, which is returned by value.
  p.Models = [key = p.Key](const base::ContextPtr& ctx) -> base::Result<std::vector<std::string>> {
    AppKey k = TRY(key(ctx));
    return KeyModels(ctx, signin::HTTPClient{kPageLimit, ""}, k);
  };
  return p;
}

}  // namespace ombix::coding
