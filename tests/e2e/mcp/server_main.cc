// The MCP server as the "mcp" command runs it, with the door aimed at a
// stand-in helper that this program runs itself, for the end-to-end test with
// the MCP SDK's client.
//
//   mcp_e2e_server --apps=rhino,sketchup   a helper with these apps connected
//   mcp_e2e_server --apps=                 a helper with no app connected
//   mcp_e2e_server --down                  no helper listening at all
#include <signal.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/text.h"
#include "mcp/door.h"
#include "mcp/harness_testutil.h"
#include "mcp/server.h"
#include "ombix/version.h"
#include "protocol/validator.h"

using namespace ombix;

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> apps;
  bool down = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--down") {
      down = true;
    } else if (a.starts_with("--apps=")) {
      std::string list = a.substr(7);
      std::size_t start = 0;
      while (start < list.size()) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        apps.push_back(list.substr(start, comma - start));
        start = comma + 1;
      }
    } else {
      std::cerr << "mcp_e2e_server: unknown argument " << a << "\n";
      return 2;
    }
  }

  auto v = protocol::New();
  if (!v) {
    std::cerr << "ombix-app: " << v.error().Text() << "\n";
    return 1;
  }
  std::unique_ptr<mcp::testing::FakeHelper> helper;
  mcp::Target target{"127.0.0.1", 0, "e2e-token"};
  if (down) {
    // A port that was free a moment ago and is closed again: nothing answers.
    mcp::testing::FakeHelper probe("x", mcp::testing::FakeHelper::Standard({}));
    target.Port = probe.Port();
  } else {
    helper = std::make_unique<mcp::testing::FakeHelper>(target.Token, mcp::testing::FakeHelper::Standard(apps));
    target.Port = helper->Port();
  }
  mcp::TCPDoor door(target, [target]() -> base::Result<mcp::Target> { return target; });
  mcp::Server server(*v, &door, ombix::kVersion, &std::cerr);
  auto st = server.Serve(base::Context::Background(), std::cin, std::cout);
  door.Close();
  if (!st) {
    std::cerr << "ombix-app: " << st.error().Text() << "\n";
    return 1;
  }
  return 0;
}
