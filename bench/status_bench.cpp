// What `ostrell status` costs the agent with ten thousand checks: the
// answer is built on the agent's loop, so its CPU time is time the loop
// spends on nothing else. Every check has run once (its last run is on the
// board) and waits in a running generation, as in a live agent.
//
//   ./build-bench/bench/status_bench
//
// BM_StatusAnswer: building the whole JSON answer (the agent's side).
// BM_StatusOverTheSocket: the round trip through the control socket, with
// the client parsing the answer (what the command costs end to end).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <csignal>
#include <filesystem>
#include <memory>
#include <thread>

#include "control/server.h"
#include "control/status.h"
#include "schedule/runner.h"
#include "schedule/status_report.h"

namespace {

using namespace ostrell;

constexpr int kChecks = 10'000;

struct Agent {
  config::Config conf;
  std::shared_ptr<exec::RunShared> shared;
  std::shared_ptr<exec::Generation> gen = std::make_shared<exec::Generation>();
  std::shared_ptr<exec::Runner> runner;
  asio::io_context io;

  Agent() {
    conf.NscaConfig = std::make_shared<config::NscaNgConfig>();
    conf.NscaConfig->Server = "nsca.example.com";
    conf.NscaConfig->Port = 5668;
    conf.NscaConfig->AuthID = "bench";
    shared = std::make_shared<exec::RunShared>(log::Logger::discard(), io.get_executor());
    std::vector<exec::RunSpec> runs;
    for (int i = 0; i < kChecks; ++i) {
      auto c = std::make_shared<config::CheckConfig>();
      c->Name = fmt::format("check-{:05}-on-a-name-of-usual-length", i);
      c->CheckType = i % 10 == 0 ? "host" : "service";
      c->NscaConfig = conf.NscaConfig;
      c->Delay = config::CheckDuration{3'600'000'000'000};
      exec::OneRun rec;
      rec.started = true;
      rec.returnCode = i % 4;
      rec.state = static_cast<uint8_t>(i % 4);
      rec.runTime = std::chrono::milliseconds(12);
      rec.delivery.emplace().fate = deliver::Fate::Delivered;
      shared->board.noteRun(*c, rec, Result<>{}, exec::unixNowPrecise());
      conf.checks.push_back(c);
      runs.push_back({c, std::optional<exec::Credentials>{}});
    }
    runner = std::make_shared<exec::Runner>(std::move(runs), false, gen, shared);
    asio::co_spawn(
        io, [r = runner]() -> asio::awaitable<void> { (void)co_await r->run(); }, asio::detached);
    io.poll();  // the runner has loaded its checks and waits for the first
  }
  ~Agent() {
    gen->end(SIGTERM);
    io.restart();
    io.run();
  }
  exec::StatusSources sources() { return {conf, shared->board, runner.get(), nullptr, nullptr, 0}; }
};

void BM_StatusAnswer(benchmark::State& state) {
  Agent a;
  size_t bytes = 0;
  for (auto _ : state) {
    std::string answer = exec::statusAnswer({"status", {}}, a.sources());
    bytes = answer.size();
    benchmark::DoNotOptimize(answer);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StatusAnswer)->Unit(benchmark::kMillisecond);

void BM_StatusOverTheSocket(benchmark::State& state) {
  Agent a;
  const std::string dir = std::filesystem::temp_directory_path() / fmt::format("ostrell-status-bench-{}", ::getpid());
  auto srv = control::Server::open(dir + "/control.sock", a.io.get_executor(), log::Logger::discard(),
                                   [&a](const control::Request& r) { return exec::statusAnswer(r, a.sources()); });
  if (!srv) {
    state.SkipWithError(srv.error().text().c_str());
    return;
  }
  auto work = asio::make_work_guard(a.io);
  std::thread loop([&] { a.io.run(); });
  for (auto _ : state) {
    auto answer = control::ask((*srv)->path(), {"status", {}});
    if (!answer) {
      state.SkipWithError(answer.error().text().c_str());
      break;
    }
    auto report = control::fromJson(*answer);
    benchmark::DoNotOptimize(report);
  }
  // The loop's own objects end on the loop.
  asio::post(a.io, [&] {
    (*srv)->close();
    a.gen->end(SIGTERM);
  });
  work.reset();
  loop.join();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StatusOverTheSocket)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
