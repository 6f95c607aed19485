// Drives the component store from a process of its own, for the tests that
// need several processes on one store:
//   component_driver install STATE BASE KEY CAFILE   survey, then install all
//   component_driver current STATE NAME               the current version
//   component_driver use STATE NAME [hold]            the folder under its use
//                                                     lock; "hold" keeps it
//                                                     until the process ends
// Lines on standard output: "stage NAME VERSION STAGE", "installed NAME
// VERSION", "not installed NAME VERSION", "failed NAME VERSION: ERROR",
// "current VERSION", "folder PATH"; "error: ..." and exit 1 on failure.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "components/store.h"
#include "update/http_fetcher.h"
#include "update/manifest.h"
#include "update/signature.h"

using namespace ombix;

namespace {

int fail(const std::string& what) {
  std::printf("error: %s\n", what.c_str());
  std::fflush(stdout);
  return 1;
}

void line(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return fail("usage: component_driver install|current|use STATE ...");
  std::string cmd = argv[1];
  components::Store store = components::In(argv[2]);
  if (cmd == "install" && argc == 6) {
    auto key = update::ParseKey(argv[4]);
    if (!key.has_value()) return fail(key.error().Text());
    update::FetcherOptions opts;
    opts.caFile = argv[5];
    update::Fetcher fetch = update::HTTPFetcher(opts);
    store.Progress = [](const std::string& n, const std::string& v, const std::string& stage) {
      line("stage " + n + " " + v + " " + stage);
    };
    store.Removed = [](const std::string& n, const std::string& v) { line("removed " + n + " " + v); };
    auto ctx = base::Context::Background();
    auto s = components::Survey(ctx, fetch, argv[3], *key, update::PlatformKey(), store);
    if (!s.has_value()) return fail(s.error().Text());
    for (const auto& p : s->ToInstall) {
      auto r = store.Install(ctx, fetch, p);
      if (!r.has_value()) {
        line("failed " + p.Name + " " + p.Version + ": " + r.error().Text());
      } else {
        line(std::string(*r ? "installed " : "not installed ") + p.Name + " " + p.Version);
      }
    }
    return 0;
  }
  if (cmd == "current") {
    line("current " + store.Current(argv[3]));
    return 0;
  }
  if (cmd == "use") {
    auto u = store.Use(argv[3]);
    if (!u.has_value()) return fail(u.error().Text());
    line("folder " + u->Folder);
    if (argc > 4 && std::string(argv[4]) == "hold") {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    u->Release();
    return 0;
  }
  return fail("unknown command " + cmd);
}
