// One start and wait of /bin/true, with and without a user switch, while the
// agent holds a given amount of touched heap (how big a process is decides
// what copying its page tables costs). Needs root for the switch (to nobody).
//
// Counters: cpu_ms is this process's user + system time per start (the
// child's own CPU is not counted); the benchmark's time is wall time.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstring>
#include <memory>

#include "process/spawn.h"
#include "run/render.h"

namespace {

using namespace ostrell;

double selfCpuMs() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

void BM_Start(benchmark::State& state) {
  const bool switchUser = state.range(0) != 0;
  const size_t heap = static_cast<size_t>(state.range(1)) << 20;
  if (switchUser && ::geteuid() != 0) {
    state.SkipWithError("a user switch needs root");
    return;
  }
  // Touched, so that every page is mapped as in an agent that uses it.
  std::unique_ptr<char[]> ballast(new char[heap + 1]);
  std::memset(ballast.get(), 1, heap + 1);
  benchmark::DoNotOptimize(ballast.get());

  exec::ProcessDesc d;
  d.path = "/bin/true";
  d.argv = {"/bin/true"};
  if (switchUser) d.creds = exec::Credentials{65534, 65534};
  asio::io_context ctx;
  int failed = 0;
  double cpu0 = selfCpuMs();
  for (auto _ : state) {
    asio::co_spawn(ctx, exec::runProcess(ctx.get_executor(), d),
                   [&](std::exception_ptr, exec::ProcessResult r) { failed += r.exitCode != 0; });
    ctx.run();
    ctx.restart();
  }
  state.counters["cpu_ms"] = benchmark::Counter((selfCpuMs() - cpu0) / static_cast<double>(state.iterations()));
  if (failed != 0) state.SkipWithError("a start failed");
}
BENCHMARK(BM_Start)
    ->ArgNames({"switch", "heap_mib"})
    ->ArgsProduct({{0, 1}, {0, 64, 256}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
