// The user's coding key from the signed-in site and the models of the
// gateway that the key may use, and the three functions the Coding tools page
// uses for keys, models and setup-tool runs. Nothing here keeps state; every
// function may run on several tasks at once. The key never goes into an error
// text.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "coding/page.h"
#include "coding/runner.h"
#include "signin/http.h"

namespace ombix::coding {

extern const base::Error ErrNotSignedIn;  // "this computer is not signed in"

inline constexpr std::size_t kMostKeyAnswer = 64 * 1024;
inline constexpr std::size_t kMostModelList = 8 << 20;

// The gateways of the two sites (build settings): a key for the second
// site's gateway is handed the main site's instead.
std::string_view MainGateway();
std::string_view SecondGateway();

// The site's key for this computer: POST origin + "/api/harness-keys/app"
// with the pairing token, checked to name one gateway over https (or http
// to a loopback host).
base::Result<AppKey> FetchKey(const base::ContextPtr& ctx, const signin::HTTPClient& client,
                              const std::string& origin, const std::string& token);

// The chat models of the key's gateway, in the gateway's order.
base::Result<std::vector<std::string>> KeyModels(const base::ContextPtr& ctx, const signin::HTTPClient& client,
                                                 const AppKey& key);

// The readers of outside input, as a fuzz target drives them.
base::Result<AppKey> readKeyAnswer(std::string_view body);
base::Result<std::vector<std::string>> readModels(std::string_view body);
bool keepModel(std::string_view id);

// The Coding tools page's Key, Setup and Models for one state folder.
Page codingPage(const std::string& stateFolder);

}  // namespace ombix::coding
