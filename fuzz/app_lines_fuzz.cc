// What the App reads from outside before anything is routed: the relay's
// request bodies (split into a batch's calls as received, their ids, the
// refusal while quiesced), the answers it reads outcomes from, and the lines
// of coding assistants at the door. Nothing may crash; a split array gives
// the parser's elements, each one valid JSON; every refusal and every door
// answer is one JSON value the peers can read.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/app.h"
#include "app/app_testutil.h"
#include "base/json.h"
#include "base/rawjson.h"
#include "store/secrets.h"

namespace {

using namespace ombix;

class NoSecrets : public store::Secrets {
 public:
  base::Status Delete(std::string_view) override { return base::Ok(); }
  base::Result<std::string> Get(std::string_view) override { return store::ErrNotFound; }
  base::Status Set(std::string_view, std::string_view) override { return base::Ok(); }
};

class No : public confirm::Asker {
 public:
  bool Ask(const base::ContextPtr&, std::string_view, std::string_view) override { return false; }
  std::string Prompt(const base::ContextPtr&, std::string_view, std::string_view) override { return ""; }
};

app::App& theApp() {
  static std::shared_ptr<app::App> a = [] {
    app::Options o;
    o.Platform = "windows";
    // A folder that cannot exist: audit lines are lost without a word.
    o.StateDir = "/dev/null/ombix-fuzz";
    o.Secrets = std::make_shared<NoSecrets>();
    o.Asker = std::make_shared<No>();
    return app::New(std::move(o)).value();
  }();
  return *a;
}

void mustBeJSON(const std::string& s) {
  if (!base::json::Parse(s).has_value()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto parts = base::json::SplitArray(text)) {
    auto whole = base::json::Parse(text);
    if (!whole.has_value() || !whole->is_array() || whole->size() != parts->size()) std::abort();
    for (std::size_t i = 0; i < parts->size(); ++i) {
      auto e = base::json::Parse((*parts)[i]);
      if (!e.has_value() || *e != (*whole)[i]) std::abort();
    }
  }

  const protocol::Message request{std::string(text)};
  const std::string id = app::idOf(request);
  if (id.empty() || id.size() > 64) std::abort();
  (void)app::failureCode(text);
  mustBeJSON(app::restarting(request, false));
  mustBeJSON(app::restarting(request, true));

  static const auto ctx = base::Context::Background();
  auto answer = base::json::Parse(app::testing::AppTestPeer(theApp()).TEST_handleHarness(ctx, text));
  if (!answer.has_value() || !answer->is_object() || !answer->contains("ok")) std::abort();
  return 0;
}
