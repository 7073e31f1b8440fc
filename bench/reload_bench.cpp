// Memory across reloads: an agent with 200 checks reloads 1,000 times; the
// resident memory after the first and after the last reload should be about
// the same, since a replaced configuration goes with its last runner.
//
//   ./build-bench/bench/reload_bench
//
// The checks wait an hour between runs, so no check program runs and no
// NSCA-NG session is opened: what is measured is the configuration and the
// runners alone.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "config/config.h"
#include "log/logger.h"
#include "schedule/supervisor.h"

namespace {

namespace fs = std::filesystem;
using namespace ostrell;

constexpr int kChecks = 200;
constexpr int kReloads = 1000;

// Counts the lines that mark a finished start or reload, and keeps nothing.
class ReadyCounter : public log::Target {
 public:
  explicit ReadyCounter(std::atomic<int>& n) : n_(n) {}
  Result<> setup() override { return {}; }
  void write(log::Severity, const std::source_location&, std::string_view text) override {
    if (text.starts_with("daemon.Config.Run: Started ")) ++n_;
  }
  void shutdown() override {}
  std::string_view kind() const override { return "count"; }

 private:
  std::atomic<int>& n_;
};

double rssMiB() {
  std::ifstream st("/proc/self/statm");
  long pages = 0, resident = 0;
  st >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

struct AgentDir {
  std::string path;
  AgentDir() {
    std::string tmpl = (fs::temp_directory_path() / "ostrell-reload-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
    fs::create_directory(path + "/checks");
    std::ofstream(path + "/ostrell.conf") << fmt::format(
        "NscaNgID = \"bench\"\nConfDir = \"{}/checks\"\nControlSocket = \"\"\n[NSCA]\nServer = \"127.0.0.1\"\nPort = "
        "1\nPSK = \"k\"\n",
        path);
    for (int i = 0; i < kChecks; ++i)
      std::ofstream(fmt::format("{}/checks/c{}.json", path, i)) << fmt::format(
          R"({{"name": "check-{}", "exe": "/bin/true", "delay": "1h", "args": [{{"type": "positional", "value": "x{}"}}]}})",
          i, i);
  }
  ~AgentDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

bool waitFor(const std::atomic<int>& n, int want) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (n.load() < want) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void BM_Reload1000(benchmark::State& state) {
  AgentDir dir;
  for (auto _ : state) {
    std::atomic<int> ready{0};
    log::Logger lg(true);
    lg.addTarget("count", std::make_unique<ReadyCounter>(ready));
    auto queues = exec::setupOS();
    auto conf = config::NewConfig(dir.path + "/ostrell.conf", false, lg);
    if (!conf) {
      state.SkipWithError(conf.error().text().c_str());
      return;
    }
    double first = 0, last = 0;
    bool ok = true;
    std::thread driver([&] {
      ok = waitFor(ready, 1);
      // One reload at a time: each hang-up waits for the previous reload's end.
      for (int i = 1; ok && i <= kReloads; ++i) {
        ::kill(::getpid(), SIGHUP);
        ok = waitFor(ready, i + 1);
        if (i == 1) first = rssMiB();
      }
      last = rssMiB();
      ::kill(::getpid(), SIGTERM);
    });
    auto res = exec::Run(std::move(*conf), lg, std::move(queues));
    driver.join();
    if (!ok || !res) {
      state.SkipWithError("a reload did not finish");
      return;
    }
    state.counters["rss_first_MiB"] = first;
    state.counters["rss_last_MiB"] = last;
    std::printf("resident memory after reload 1: %.2f MiB, after reload %d: %.2f MiB\n", first, kReloads, last);
  }
}
BENCHMARK(BM_Reload1000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
