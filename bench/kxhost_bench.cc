// Lines per second through the agent host supervisor: kx requests offered
// with Send, echoed by the stand-in host, and its answers handed to Out,
// 64 in flight; beside it in the same run a Node child_process pipe to the
// same stand-in doing the same. After the runs a table gives both figures
// and their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "kxhost/supervisor.h"
#include "platform/process.h"
#include "support.h"

namespace {

using namespace ombix;
using namespace std::chrono_literals;

// Both benchmarks use this count: the supervisor loop sends this many itself, and the Node script
// receives it as an argument. Five iterations therefore add up to 100000 lines on each side.
constexpr int kLines = 20000;
constexpr int kInFlight = 64;

struct Rate {
  double lines = 0;
  double seconds = 0;
};
// Each benchmark adds to its own total and main reads both after the runs. A benchmark that was
// filtered out or failed on its first iteration leaves zeros, and main then prints no table.
Rate ombixRate, nodeRate;

std::string request(int i) {
  return "{\"id\":\"b" + std::to_string(i) + "\",\"op\":\"session/prompt\",\"text\":\"" + std::string(200, 'x') + "\"}";
}

void BM_SupervisorEcho(benchmark::State& state) {
  testing::TempDir tmp;
  std::string dir = tmp / "components/kx/1.0";
  std::filesystem::create_directories(dir + "/bin");
  std::filesystem::copy_file(OMBIX_KX_HOST, kxhost::Binary(dir));
  std::mutex mu;
  std::condition_variable cv;
  long long answered = 0;
  kxhost::Supervisor sup;
  sup.StateDir = tmp / "kx";
  sup.Env = {"PATH=/usr/bin:/bin"};
  sup.Dir = [dir]() -> base::Result<components::InUse> { return components::InUse{dir, nullptr}; };
  // Every call counts as one answer; the text is not compared with the request. The sender and
  // this callback share the count, so both touch it only under mu.
  sup.Out = [&](std::string_view) {
    std::lock_guard<std::mutex> l(mu);
    ++answered;
    cv.notify_one();
  };
  auto ctx = base::Context::WithCancel(base::Context::Background());
  // Run gets its own thread because this one does the sending. Waiting for "running" keeps the
  // host's start out of the timing.
  std::thread run([&] { sup.Run(ctx); });
  while (sup.State() != "running") std::this_thread::sleep_for(1ms);
  // Built before the clock starts, so making the strings costs the measured loop nothing.
  std::vector<std::string> requests;
  for (int i = 0; i < kLines; ++i) requests.push_back(request(i));
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> l(mu);
      answered = 0;
    }
    auto begin = std::chrono::steady_clock::now();
    for (int sent = 0; sent < kLines;) {
      {
        std::unique_lock<std::mutex> l(mu);
        // With 64 sent and none answered the wait blocks; one answer brings the difference to 63
        // and lets the next request go. The lock is released before Send so that Out can keep
        // counting.
        cv.wait(l, [&] { return sent - answered < kInFlight; });
      }
      // A refused Send leaves the index alone, so the same request is offered again after another
      // look at the window.
      if (sup.Send(requests[static_cast<std::size_t>(sent)]).has_value()) ++sent;
    }
    {
      std::unique_lock<std::mutex> l(mu);
      // The clock stops only after the last answers are in, and no answer is left over to disturb
      // the next iteration's count.
      cv.wait(l, [&] { return answered == kLines; });
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    ombixRate.lines += kLines;
    ombixRate.seconds += s;
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  // Cancel must come before join, and join before the locals go away, because Out holds references
  // to mu, cv and answered.
  ctx->Cancel();
  run.join();
}
BENCHMARK(BM_SupervisorEcho)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_NodePipeEcho(benchmark::State& state) {
  testing::TempDir tmp;
  platform::Command cmd;
  cmd.Program = testing::NodeBinary();
  cmd.Args = {std::string(OMBIX_SOURCE_DIR) + "/bench/kxhost_node_pipe.mjs", OMBIX_KX_HOST, std::to_string(kLines),
              tmp / "kx"};
  cmd.Env = platform::Environ();
  for (auto _ : state) {
    auto out = platform::Processes::Default().Run(base::Context::Background(), cmd);
    if (!out.has_value() || out->ExitCode != 0) {
      state.SkipWithError("the Node pipe did not run");
      return;
    }
    auto v = base::json::Parse(base::TrimSpace(out->Stdout));
    if (!v.has_value()) {
      state.SkipWithError("the Node pipe said no figures");
      return;
    }
    nodeRate.lines += (*v)["lines"].get<double>();
    // The ratio uses the seconds the script reports, while the benchmark's own real time also
    // includes starting the process.
    nodeRate.seconds += (*v)["seconds"].get<double>();
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_NodePipeEcho)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (ombixRate.seconds > 0 && nodeRate.seconds > 0) {
    double a = ombixRate.lines / ombixRate.seconds;
    double b = nodeRate.lines / nodeRate.seconds;
    std::printf("\nlines per second, 64 in flight, 200-byte requests echoed by the stand-in host\n");
    std::printf("  supervisor (Send, host, Out): %.0f\n  Node child_process pipe:      %.0f\n  ratio: %.2fx\n", a, b,
                a / b);
  }
  return 0;
}
