// Echo round trips of one text message at a time, 1 KiB and 1 MiB, over
// "ws" and "wss", against the `ws` package's server: this client, and beside
// it in the same run a Node client of the `ws` package doing the same. Each
// iteration is a batch of round trips; items are round trips, bytes the
// payload echoed. After the runs a table gives both clients' figures and
// their ratio.
#include <benchmark/benchmark.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "../tests/e2e/wsclient/peers.h"
#include "wsclient/dial.h"

namespace {

using namespace ombix;
using namespace std::chrono_literals;
using wsclient::testing::Certs;
using wsclient::testing::NodePeer;
using wsclient::testing::SourceDir;

std::string serverScript() { return SourceDir() + "/tests/e2e/wsclient/server.js"; }

// Both servers start on the first call, whichever one is asked for, and stay up until the program
// ends. Both clients use them, so they face the same server process.
NodePeer& server(bool tls) {
  static NodePeer plain(serverScript());
  static NodePeer secure(serverScript(), {Certs::Get().certFile, Certs::Get().keyFile});
  return tls ? secure : plain;
}

std::string echoURL(bool tls) {
  return fmt::format("{}://localhost:{}/echo", tls ? "wss" : "ws", server(tls).Port());
}

// Keeps a batch to a comparable amount of data: 2000 trips of 1 KiB are about 2 MB each way, 20
// trips of 1 MiB about 21 MB.
int batchOf(std::size_t size) { return size <= 1024 ? 2000 : 20; }

// Round trips per second, by client, transport and size.
struct Rate {
  double trips = 0;
  double seconds = 0;
};
// The key holds client, TLS and size, so each case adds up separately. The library may call a
// benchmark several times while it looks for an iteration count that fills MinTime, and the
// batches of all those calls are added here.
std::map<std::tuple<std::string, bool, std::size_t>, Rate> rates;

void record(const std::string& who, bool tls, std::size_t size, double trips, double seconds) {
  Rate& r = rates[{who, tls, size}];
  r.trips += trips;
  r.seconds += seconds;
}

void BM_OmbixEcho(benchmark::State& state) {
  std::size_t size = static_cast<std::size_t>(state.range(0));
  bool tls = state.range(1) != 0;
  wsclient::Options o;
  o.extraRootsPEM = Certs::Get().caPEM;
  // Answers "no proxy" for every address, since the server is on localhost.
  o.proxy = [](std::string_view, std::string_view) {
    return base::Result<std::optional<wsclient::ProxyURL>>(std::nullopt);
  };
  auto conn = wsclient::Dialer(o).Dial(nullptr, echoURL(tls), {});
  if (!conn.has_value()) {
    state.SkipWithError(conn.error().c_str());
    return;
  }
  (*conn)->SetIdleTimeout(30s);
  std::string message(size, '\0');
  // Letters from a to z only, because a WebSocket text message must be valid UTF-8.
  for (std::size_t i = 0; i < size; ++i) message[i] = static_cast<char>('a' + i % 26);
  int batch = batchOf(size);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // The next message is written only after the echo of the last one has been read, so a batch
    // measures round trips one by one, not how much can be in flight.
    for (int i = 0; i < batch; ++i) {
      if (!(*conn)->WriteText(message).has_value()) {
        state.SkipWithError("write failed");
        return;
      }
      auto back = (*conn)->ReadText();
      // Only the length of the echo is compared, which keeps the check cheap beside a 1 MiB
      // message.
      if (!back.has_value() || back->size() != size) {
        state.SkipWithError("echo failed");
        return;
      }
    }
    record("ombix", tls, size, batch, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.SetBytesProcessed(state.iterations() * batch * static_cast<std::int64_t>(size));
}

void BM_NodeEcho(benchmark::State& state) {
  std::size_t size = static_cast<std::size_t>(state.range(0));
  bool tls = state.range(1) != 0;
  std::vector<std::string> args = {echoURL(tls), std::to_string(size)};
  // The CA file is passed only for wss; over ws the script gets just the URL and the size.
  if (tls) args.push_back(Certs::Get().caFile);
  NodePeer client(SourceDir() + "/bench/wsclient_echo.js", args, "ready");
  if (!client.Ready()) {
    state.SkipWithError("the node client did not connect");
    return;
  }
  int batch = batchOf(size);
  for (auto _ : state) {
    // The Node client stays connected across iterations. Each batch is started by sending it the
    // count, and its "done" event brings back the nanoseconds taken. No event within 120 s, or one
    // without a number, ends the benchmark.
    client.Send(std::to_string(batch));
    auto done = client.TakeEvent("done", 120s);
    auto ns = done ? base::json::NumberField(*done, "ns") : std::nullopt;
    if (!ns) {
      state.SkipWithError("the node client failed");
      return;
    }
    // Manual time takes the Node client's own figure, not how long this process waited for it:
    // 250000000 ns become 0.25 s.
    state.SetIterationTime(*ns / 1e9);
    record("node", tls, size, batch, *ns / 1e9);
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.SetBytesProcessed(state.iterations() * batch * static_cast<std::int64_t>(size));
}

// Four cases for each client. The order matters: size is read back as range(0) and tls as
// range(1).
void sizes(benchmark::internal::Benchmark* b) {
  for (int tls : {0, 1}) {
    for (int size : {1024, 1 << 20}) b->Args({size, tls});
  }
  b->ArgNames({"size", "tls"});
}

BENCHMARK(BM_OmbixEcho)->Apply(sizes)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_NodeEcho)->Apply(sizes)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseManualTime();

}  // namespace

// SIGPIPE is ignored first, so that writing to a connection or pipe whose other end has closed
// returns an error instead of ending the program.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\n%-4s %-8s %14s %10s %14s %10s %8s\n", "", "size", "ombix msg/s", "MB/s", "node msg/s", "MB/s",
              "ratio");
  for (bool tls : {false, true}) {
    for (std::size_t size : {std::size_t(1024), std::size_t(1) << 20}) {
      auto ours = rates.find({"ombix", tls, size});
      auto node = rates.find({"node", tls, size});
      // A row needs both clients. If a filter or a failure left one out, the row is skipped and
      // nothing is divided by zero.
      if (ours == rates.end() || node == rates.end() || ours->second.seconds <= 0 || node->second.seconds <= 0) continue;
      double a = ours->second.trips / ours->second.seconds;
      double b = node->second.trips / node->second.seconds;
      // MB/s counts the payload once per round trip, though it travels both ways: 20000 trips a
      // second of 1024 bytes show as 20.5. A ratio above 1 means this client was faster.
      std::printf("%-4s %-8s %14.0f %10.1f %14.0f %10.1f %8.2f\n", tls ? "wss" : "ws",
                  size == 1024 ? "1 KiB" : "1 MiB", a, a * double(size) / 1e6, b, b * double(size) / 1e6, a / b);
    }
  }
  return 0;
}
