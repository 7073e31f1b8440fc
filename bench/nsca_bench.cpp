// One full NSCA-NG session per result (connect, handshake, MOIN, PUSH, line,
// QUIT) against a local nsca-ng, for our client and for Debian's send_nsca run
// once per result. Wall time is the benchmark's real time; our client's CPU
// time is the benchmark's CPU time; send_nsca's CPU time is the counter
// child_cpu_us (user + system of the child, per result).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "base/unix_time.h"
#include "local_nsca_server.h"
#include "nsca/client.h"
#include "nsca/text.h"

namespace {

using ostrell::bench::password;
using ostrell::bench::server;

asio::awaitable<bool> oneSession(asio::any_io_executor ex, uint16_t port) {
  using namespace ostrell::nsca;
  auto c = co_await Client::NewClient(ex, "bench", "127.0.0.1", port, password, nullptr, false);
  if (!c) co_return false;
  ResultLine line = svcResultLine(ostrell::unixNow(), "node-a1", "disk-root", 1,
                                  "DISK WARNING - free space: / 812 MB (9%)\n", kDefaultMaxCommandSize);
  ostrell::Result<> a = co_await (*c)->PushLine(std::move(line.text));
  if (!a) co_return false;
  ostrell::Result<> q = co_await (*c)->Quit();
  co_return q.has_value();
}

void BM_OstrellSession(benchmark::State& state) {
  uint16_t port = server().port();
  if (port == 0) return state.SkipWithError("nsca-ng did not start");
  asio::io_context io;
  int64_t failures = 0;
  for (auto _ : state) {
    bool ok = false;
    asio::co_spawn(io, oneSession(io.get_executor(), port), [&](std::exception_ptr, bool r) { ok = r; });
    io.restart();
    io.run();
    failures += !ok;
  }
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_OstrellSession)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(5);

double childCpuUs() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}

void BM_SendNsca(benchmark::State& state) {
  uint16_t port = server().port();
  if (port == 0) return state.SkipWithError("nsca-ng did not start");
  std::string portText = std::to_string(port), cfg = server().dir() + "/send_nsca.cfg",
              input = server().dir() + "/input";
  const char* argv[] = {"/usr/sbin/send_nsca", "-H", "127.0.0.1", "-p", portText.c_str(), "-c", cfg.c_str(), nullptr};
  int64_t failures = 0;
  double cpu0 = childCpuUs();
  for (auto _ : state) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
    pid_t pid;
    int status = 1;
    if (::posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ) == 0) ::waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&fa);
    failures += status != 0;
  }
  state.counters["child_cpu_us"] = (childCpuUs() - cpu0) / static_cast<double>(state.iterations());
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_SendNsca)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(5);

}  // namespace
