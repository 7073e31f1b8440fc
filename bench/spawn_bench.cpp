// One start and wait of /bin/true, with and without a user switch, while the
// agent holds a given amount of touched heap (how big a process is decides
// what copying its page tables costs). Needs root for the switch (to nobody).
// With `cgroup` 1 the check is born in a cgroup of its own (clone3 with
// CLONE_INTO_CGROUP under a parent the benchmark makes in the v2 hierarchy,
// removed at the end) and its cgroup is looked at for leftovers after each
// run, as the agent does.
//
// Counters: cpu_ms is this process's user + system time per start (the
// child's own CPU is not counted); the benchmark's time is wall time.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstring>
#include <memory>
#include <string>

#include "process/cgroup_mount.h"
#include "process/cgroup_tree.h"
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
  const bool inCgroup = state.range(2) != 0;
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
  exec::RunLimits limits;
  std::string parentDir;
  std::unique_ptr<exec::CgroupTree> tree;
  ostrell::UniqueFd group;
  if (inCgroup) {
    auto mount = exec::cgroup2Mount();
    const std::string parent = "/ostrell-bench-" + std::to_string(::getpid());
    if (!mount || ::mkdir((*mount + parent).c_str(), 0755) != 0) {
      state.SkipWithError("no writable cgroup v2 hierarchy");
      return;
    }
    parentDir = *mount + parent;
    exec::CgroupSettings cs;
    cs.parent = parent;
    auto t = exec::CgroupTree::open(cs);
    if (t) tree = std::move(*t);
    auto g = tree ? tree->group("bench") : ostrell::Result<ostrell::UniqueFd>(std::unexpected(ostrell::Error("")));
    if (!g) {
      ::rmdir((parentDir + "/checks").c_str());
      ::rmdir(parentDir.c_str());
      state.SkipWithError("cannot make the check's cgroup");
      return;
    }
    group = std::move(*g);
    limits.cgroup = group.get();
  }
  asio::io_context ctx;
  int failed = 0;
  double cpu0 = selfCpuMs();
  for (auto _ : state) {
    asio::co_spawn(ctx, exec::runProcess(ctx.get_executor(), d, limits),
                   [&](std::exception_ptr, exec::ProcessResult r) { failed += r.exitCode != 0; });
    ctx.run();
    ctx.restart();
  }
  state.counters["cpu_ms"] = benchmark::Counter((selfCpuMs() - cpu0) / static_cast<double>(state.iterations()));
  if (failed != 0) state.SkipWithError("a start failed");
  if (tree) {
    group.reset();
    tree->prune({}, true);
    tree.reset();
    ::rmdir((parentDir + "/checks").c_str());
    ::rmdir(parentDir.c_str());
  }
}
BENCHMARK(BM_Start)
    ->ArgNames({"switch", "heap_mib", "cgroup"})
    ->ArgsProduct({{0, 1}, {0, 64, 256}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
