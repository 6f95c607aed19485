// A small console program of the Windows build that the harness's own tests
// start under Wine: one command per run, each showing one thing that must
// cross between the Linux test and a Windows program.
//   folders                 the folders the program reads, one "name=value" a line
//   env NAME                the variable's value
//   write TEXT              TEXT into "probe.txt" under LOCALAPPDATA
//   streams                 every line of standard input back, upper-cased, on
//                           standard output, its length on standard error
//   exit N                  ends with status N
//   listen                  a loopback port, printed, whose first connection
//                           gets back the line it sends
//   wait                    "waiting", then waits for Ctrl+C (status 3)
//   cred-write TARGET VALUE a generic credential of Credential Manager
//   cred-read TARGET        its value; status 4 when there is none
//   own-file                what the system lets a running program do to its
//                           own file: "delete", "overwrite" and "rename"
//                           (to the name with ".old-1" appended), each
//                           "refused" or "done", and a new file then written
//                           in its place
//   fetch URL               the body at URL through the updater's HTTPS
//                           fetcher, which trusts the system's roots
//   tray                    a blue icon in the notification area whose menu
//                           has "Probe item" (prints "clicked", ends) and "Quit"
#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "base/files.h"
#include "base/net.h"
#include "platform/credentials.h"
#include "platform/knownfolders.h"
#include "platform/selfpath.h"
#include "platform/signals.h"
#include "platform/tray.h"
#include "update/fetcher.h"
#include "update/http_fetcher.h"

namespace {

using namespace ombix;

// An ICO file of one 16 x 16 entry, 32 bits, all one colour.
std::string solidIcon(std::uint32_t argb) {
  std::string out;
  auto put = [&out](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  const std::uint32_t bitmap = 40 + 16 * 16 * 4 + 16 * 4;
  put(0, 2), put(1, 2), put(1, 2);                                  // the file: an icon of one entry
  put(16, 1), put(16, 1), put(0, 1), put(0, 1), put(1, 2), put(32, 2), put(bitmap, 4), put(22, 4);
  put(40, 4), put(16, 4), put(32, 4), put(1, 2), put(32, 2);        // its bitmap, twice as high for the mask
  for (int i = 0; i < 6; ++i) put(0, 4);
  for (int i = 0; i < 16 * 16; ++i) put(argb, 4);
  for (int i = 0; i < 16 * 4; ++i) put(0, 1);
  return out;
}

int trayOnce() {
  platform::Tray tray;
  int status = 1;
  tray.Run(
      [&] {
        tray.SetIcon(solidIcon(0xff2060e0));
        tray.SetTooltip("Wine probe");
        tray.AddItem("Probe item")->OnClick([&] {
          std::cout << "clicked" << std::endl;
          status = 0;
          tray.Quit();
        });
        tray.AddItem("Quit")->OnClick([&] { tray.Quit(); });
        std::cout << (tray.Shown() ? "shown" : "not shown") << std::endl;
      },
      [] {});
  return status;
}

int ownFile() {
  auto self = platform::ProgramPath();
  if (!self) return 1;
  namespace fs = std::filesystem;
  const fs::path path = fs::u8path(*self), aside = fs::u8path(*self + ".old-1");
  std::error_code ec;
  fs::remove(path, ec);
  std::cout << "delete " << (ec ? "refused" : "done") << "\n";
  {
    std::ofstream over(path, std::ios::binary | std::ios::trunc);
    std::cout << "overwrite " << (over ? "done" : "refused") << "\n";
  }
  fs::rename(path, aside, ec);
  std::cout << "rename " << (ec ? "refused" : "done") << "\n";
  std::ofstream fresh(path, std::ios::binary);
  fresh << "new";
  fresh.close();
  std::cout << "new " << (fresh ? "written" : "refused") << std::endl;
  return 0;
}

int listenOnce() {
  namespace net = base::net;
  net::Socket s = net::OpenStream(net::Family::kIPv4, false);
  net::Address any = net::Address::Loopback4(0), bound;
  if (s == net::kNoSocket || net::Bind(s, any) != 0 || net::Listen(s, 4) != 0 || net::LocalAddress(s, &bound) != 0) {
    std::cerr << "listen: " << net::ErrorText(net::LastError()) << "\n";
    return 1;
  }
  std::cout << "port " << bound.Port() << std::endl;
  net::Socket c = net::Accept(s, nullptr);
  if (c == net::kNoSocket) return 1;
  std::string line;
  char ch;
  while (net::Recv(c, &ch, 1) == 1 && ch != '\n') line += ch;
  line = "got " + line + "\n";
  bool sent = net::Send(c, line.data(), line.size()) == static_cast<std::ptrdiff_t>(line.size());
  net::Close(c);
  net::Close(s);
  return sent ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  platform::ConsoleSignals::Block();
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "folders") {
    std::cout << "home=" << platform::HomeDir() << "\n"
              << "local=" << platform::LocalAppDataDir() << "\n"
              << "roaming=" << platform::RoamingAppDataDir() << "\n"
              << "documents=" << platform::DocumentsDir() << "\n";
    return 0;
  }
  if (cmd == "env" && argc > 2) {
    std::cout << platform::EnvValue(argv[2]) << "\n";
    return 0;
  }
  if (cmd == "write" && argc > 2) {
    auto st = base::WritePrivate(base::JoinPath(platform::LocalAppDataDir(), "probe.txt"), argv[2]);
    if (!st) std::cerr << st.error().Text() << "\n";
    return st ? 0 : 1;
  }
  if (cmd == "streams") {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::string upper = line;
      std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
      std::cout << upper << std::endl;
      std::cerr << line.size() << std::endl;
    }
    return 0;
  }
  if (cmd == "exit" && argc > 2) return std::atoi(argv[2]);
  if (cmd == "listen") return listenOnce();
  if (cmd == "tray") return trayOnce();
  if (cmd == "own-file") return ownFile();
  if (cmd == "fetch" && argc > 2) {
    auto body = update::readAll(base::Context::Background(), update::HTTPFetcher(), argv[2], 1 << 20);
    if (!body) {
      std::cerr << body.error().Text() << "\n";
      return 1;
    }
    std::cout << *body;
    return 0;
  }
  if (cmd == "wait") {
    platform::ConsoleSignals signals;
    std::cout << "waiting" << std::endl;
    while (!signals.Stop().WaitFor(std::chrono::hours(1))) {
    }
    return 3;
  }
  if (cmd == "cred-write" && argc > 3) {
    auto st = platform::Credentials::Default().Write({argv[2], "wine-probe", argv[3]});
    if (!st) std::cerr << st.error().Text() << "\n";
    return st ? 0 : 1;
  }
  if (cmd == "cred-read" && argc > 2) {
    auto v = platform::Credentials::Default().Read(argv[2]);
    if (!v) {
      std::cerr << v.error().Text() << "\n";
      return base::Is(v.error(), platform::ErrNoCredential) ? 4 : 1;
    }
    std::cout << *v << "\n";
    return 0;
  }
  std::cerr << "usage: wine_probe folders|env NAME|write TEXT|streams|exit N|listen|wait|own-file|fetch URL|tray|cred-write TARGET VALUE|cred-read TARGET\n";
  return 2;
}
