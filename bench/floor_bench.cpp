// The floor of one result: the agent-side CPU of one spawn-and-wait of a
// trivial program plus one NSCA-NG session, each alone and both together,
// against an nsca-ng that someone else runs (bench/scale.sh starts one and
// passes it in OSTRELL_NSCA_PORT and OSTRELL_NSCA_PSK; OSTRELL_FLOOR_EXE names
// the program, /bin/true by default).
//
// The counter cpu_ms is this process's user + system time per iteration
// (getrusage RUSAGE_SELF, the same utime + stime the harness reads from
// /proc/PID/stat for the agent); the spawned program's own CPU is the child's
// and is not counted, as it is not counted for the agent either.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstdlib>
#include <string>

#include "base/unix_time.h"
#include "nsca/client.h"
#include "nsca/text.h"
#include "process/spawn.h"
#include "run/render.h"

namespace {

using namespace ostrell;

struct Target {
  uint16_t port = 0;
  std::string psk;
  std::string exe = "/bin/true";
};

const Target& target() {
  static const Target t = [] {
    Target t;
    if (const char* p = std::getenv("OSTRELL_NSCA_PORT")) t.port = static_cast<uint16_t>(std::atoi(p));
    if (const char* k = std::getenv("OSTRELL_NSCA_PSK")) t.psk = k;
    if (const char* e = std::getenv("OSTRELL_FLOOR_EXE"); e && *e) t.exe = e;
    return t;
  }();
  return t;
}

// The agent passes its own environment to a check without an env list, so
// the floor's child gets the same list built the same way.
exec::ProcessDesc trivialProgram() {
  exec::ProcessDesc d;
  d.path = target().exe;
  d.argv = {target().exe};
  d.env = exec::escapedSysEnvVars();
  return d;
}

double selfCpuMs() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

asio::awaitable<bool> spawnOnce(asio::any_io_executor ex, const exec::ProcessDesc& d) {
  exec::ProcessResult r = co_await exec::runProcess(ex, d);
  co_return r.started&& r.exitCode == 0;
}

asio::awaitable<bool> sessionOnce(asio::any_io_executor ex, std::string output) {
  const Target& t = target();
  auto c = co_await nsca::Client::NewClient(ex, "b", "127.0.0.1", t.port, t.psk, nullptr, false);
  if (!c) co_return false;
  nsca::ResultLine line =
      nsca::svcResultLine(unixNow(), "bench-floor", "floor", 0, output, nsca::kDefaultMaxCommandSize);
  Result<> a = co_await (*c)->PushLine(std::move(line.text));
  if (!a) co_return false;
  Result<> q = co_await (*c)->Quit();
  co_return q.has_value();
}

asio::awaitable<bool> bothOnce(asio::any_io_executor ex, const exec::ProcessDesc& d) {
  exec::ProcessResult r = co_await exec::runProcess(ex, d);
  if (!r.started) co_return false;
  co_return co_await sessionOnce(ex, std::move(r.out));
}

template <class Make>
void loop(benchmark::State& state, bool needsServer, Make make) {
  if (needsServer && target().port == 0)
    return state.SkipWithError("set OSTRELL_NSCA_PORT and OSTRELL_NSCA_PSK to a running nsca-ng (bench/scale.sh does)");
  asio::io_context io;
  int64_t failures = 0;
  double cpu0 = selfCpuMs();
  for (auto _ : state) {
    bool ok = false;
    asio::co_spawn(io, make(io.get_executor()), [&](std::exception_ptr e, bool r) { ok = !e && r; });
    io.restart();
    io.run();
    failures += !ok;
  }
  state.counters["cpu_ms"] = (selfCpuMs() - cpu0) / static_cast<double>(state.iterations());
  state.counters["failures"] = static_cast<double>(failures);
}

void BM_Spawn(benchmark::State& state) {
  exec::ProcessDesc d = trivialProgram();
  loop(state, false, [&](asio::any_io_executor ex) { return spawnOnce(ex, d); });
}
BENCHMARK(BM_Spawn)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_Session(benchmark::State& state) {
  loop(state, true, [&](asio::any_io_executor ex) { return sessionOnce(ex, std::string()); });
}
BENCHMARK(BM_Session)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_SpawnAndSession(benchmark::State& state) {
  exec::ProcessDesc d = trivialProgram();
  loop(state, true, [&](asio::any_io_executor ex) { return bothOnce(ex, d); });
}
BENCHMARK(BM_SpawnAndSession)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace
