// A stand-in for a helper that already runs: the harness side of a hub (it
// checks the auth line and its token, answers "apps" with the apps given and
// takes "show") with the bridge file that names it written into a folder.
// It stands for an older copy running from a legacy state folder, or for a
// helper that a command asks. Prints {"port":N} once it listens; runs until
// it is ended by a signal.
//
//   stub_helper --dir FOLDER [--apps a,b] [--token T]
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "mcp/harness_testutil.h"

using namespace ombix;

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string dir, token = "stub-token";
  std::vector<std::string> apps;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--dir") {
      dir = v;
    } else if (k == "--token") {
      token = v;
    } else if (k == "--apps") {
      for (std::size_t start = 0; start < v.size();) {
        std::size_t comma = v.find(',', start);
        if (comma == std::string::npos) comma = v.size();
        apps.push_back(v.substr(start, comma - start));
        start = comma + 1;
      }
    } else {
      std::cerr << "stub_helper: unknown argument " << k << "\n";
      return 2;
    }
  }
  if (dir.empty()) {
    std::cerr << "stub_helper: --dir is needed\n";
    return 2;
  }
  mcp::testing::FakeHelper helper(token, mcp::testing::FakeHelper::Standard(apps));
  base::json::Value bridge = {
      {"exportDir", ""}, {"host", "127.0.0.1"}, {"port", helper.Port()}, {"token", token}, {"version", 1}};
  if (auto st = base::MakePrivateDirs(dir); !st) {
    std::cerr << "stub_helper: " << st.error().Text() << "\n";
    return 1;
  }
  if (auto st = base::WritePrivate(dir + "/bridge.json", base::json::Write(bridge)); !st) {
    std::cerr << "stub_helper: " << st.error().Text() << "\n";
    return 1;
  }
  std::cout << "{\"port\":" << helper.Port() << "}" << std::endl;
  for (;;) ::pause();
}
