// One discovery of a check directory of 10,000 definition files in the three
// formats. Reports the wall time of one getChecks and the number of threads
// the process held at its peak during discovery.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/paths.h"
#include "base/pool.h"
#include "config/config.h"

namespace {

namespace fs = std::filesystem;
using namespace ostrell;

constexpr int kFiles = 10000;

// Linux lists one entry per thread of the process under /proc/self/task, so counting the names
// that do not start with a dot gives the live threads, the caller included. A directory that
// cannot be opened yields 0.
int threadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (struct dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// Writes the same check in each format under a new directory and returns its path; only the name
// differs: c0 in check0.json, c1 in check1.xml, c2 in check2.yaml. The remainder of i by 3 picks
// the format, which makes 3,334 JSON, 3,333 XML and 3,333 YAML files.
std::string makeCheckDir() {
  std::string tmpl = (fs::temp_directory_path() / "ostrell-bench-XXXXXX").string();
  // mkdtemp replaces the X's in the string's own buffer, so tmpl holds the real path from here on.
  if (!::mkdtemp(tmpl.data())) std::abort();
  for (int i = 0; i < kFiles; ++i) {
    std::string base = tmpl + "/check" + std::to_string(i);
    std::string name = "c" + std::to_string(i);
    switch (i % 3) {
      case 0:
        (void)paths::writeFile(base + ".json",
                               R"({"name": ")" + name +
                                   R"(", "exe": "/bin/true", "delay": "30s", "args": [{"flag": "v", "type": "short"}, )"
                                   R"({"type": "positional", "value": "x y"}], "env": [{"key": "A", "val": "1"}]})",
                               0600);
        break;
      case 1:
        (void)paths::writeFile(
            base + ".xml",
            R"(<check name=")" + name +
                R"(" exe="/bin/true" delay="30s"><arguments><arg flag="v" type="short"/>)"
                R"(<arg type="positional">x y</arg></arguments><env><kv key="A">1</kv></env></check>)",
            0600);
        break;
      default:
        (void)paths::writeFile(base + ".yaml",
                               "Check Name: " + name +
                                   "\nExecutable: /bin/true\nRun Delay Period: 30s\nArguments:\n"
                                   "  - flag: v\n    type: short\n  - type: positional\n    value: x y\n"
                                   "Runtime Environment:\n  - key: A\n    val: \"1\"\n",
                               0600);
    }
  }
  return tmpl;
}

// The benchmark's own directory, removed when the program ends.
struct BenchDir {
  std::string path = makeCheckDir();
  ~BenchDir() {
    // With an error_code a failed removal is not thrown as a filesystem error, which would end the
    // program if it left a destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void BM_Discovery10k(benchmark::State& state) {
  // Static, so the files are written once, before the timed loop, however often the library calls
  // this function.
  static const BenchDir bd;
  const std::string& dir = bd.path;
  log::Logger& lg = log::Logger::discard();
  int peak = 0;
  size_t loaded = 0;
  for (auto _ : state) {
    config::Config c;
    c.HostID = "bench";
    c.ConfDir = dir;
    c.NscaConfig = std::make_shared<config::NscaNgConfig>(config::NscaNgConfig{"server", 5668, "bench", "k"});

    std::atomic<bool> done{false};
    std::atomic<int> seen{0};
    // Samples the thread count about every 2 ms while getChecks runs and keeps the highest; a
    // burst between two samples goes unseen. The thread uses done and seen by reference, so it
    // must be joined before the pass ends.
    std::thread watcher([&] {
      while (!done.load()) {
        int n = threadCount() - 1;  // not counting the watcher itself
        if (n > seen.load()) seen.store(n);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    auto found = c.getChecks(lg);
    done.store(true);
    watcher.join();
    if (!found) state.SkipWithError(found.error().text().c_str());
    loaded = c.checks.size();
    // The peak covers all passes, while loaded keeps the count of the last one.
    peak = std::max(peak, seen.load());
  }
  state.counters["files"] = kFiles;
  state.counters["loaded"] = static_cast<double>(loaded);
  state.counters["peak_threads"] = peak;
  state.counters["pool_size"] = static_cast<double>(Pool::defaultSize());
}
BENCHMARK(BM_Discovery10k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
