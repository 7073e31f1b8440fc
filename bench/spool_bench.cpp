// Replaying a spool against a local nsca-ng: batches of up to 100 results per
// session against one session per result. Each iteration queues N results
// (not timed), then lets the sender drain them. Counters per result:
// cpu_us_per_result (the agent's thread: our client, TLS and SQLite),
// and results/s (wall time, the server's work included).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>

#include "deliver/router.h"
#include "deliver/spool.h"
#include "local_nsca_server.h"
#include "log/logger.h"

namespace {

using ostrell::bench::password;
using ostrell::bench::server;
using namespace ostrell::deliver;

constexpr int kResults = 500;

double threadCpuUs() {
  rusage ru{};
  ::getrusage(RUSAGE_THREAD, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}

void BM_Replay(benchmark::State& state) {
  uint16_t port = server().port();
  if (port == 0) return state.SkipWithError("nsca-ng did not start");
  std::string dir = server().dir() + "/spool-" + std::to_string(state.range(0));
  asio::io_context io;
  ostrell::deliver::ReplayTuning t;
  t.batch = static_cast<size_t>(state.range(0));
  auto sp = Spool::open(io.get_executor(), {dir, ostrell::spool::kDefaultMaxSize, ostrell::spool::kDefaultMaxAgeNs},
                        ostrell::log::Logger::discard());
  if (!sp) return state.SkipWithError("no spool");
  ostrell::deliver::Router router(io.get_executor(), ostrell::log::Logger::discard(), {}, t);
  router.useSpool(sp);
  const Dest d{"127.0.0.1", port, "bench"};
  const SessionKey c{password, false};
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  double cpu = 0;
  int64_t left = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kResults; ++i)
      sp->add(d,
              fmt::format("[{}] PROCESS_SERVICE_CHECK_RESULT;node-a1;disk-root;1;DISK WARNING - free space: / 812 MB "
                          "(9%) n={}\n",
                          now, i));
    state.ResumeTiming();
    router.know(d, c);
    double cpu0 = threadCpuUs();
    while (!(sp->queued(d) == 0 && router.replayIdle())) {
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
    cpu += threadCpuUs() - cpu0;
    left += sp->queued(d);
  }
  router.stopReplay();
  const double results = static_cast<double>(state.iterations()) * kResults;
  state.counters["cpu_us_per_result"] = cpu / results;
  state.counters["results"] = benchmark::Counter(results, benchmark::Counter::kIsRate);
  state.counters["left"] = static_cast<double>(left);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Replay)->Arg(1)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(5);

}  // namespace
