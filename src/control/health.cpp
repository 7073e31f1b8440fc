/*
 * Turns one interval's counters into a result worded like a monitoring plugin's: a state, the
 * reasons for it and the performance data. judgeHealth works from its argument alone and keeps
 * nothing between calls, so the counts it gets must already cover just the interval. The two
 * readers below it ask the kernel about this process and give 0 instead of an error when a figure
 * cannot be had.
 */
#include "control/health.h"

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "base/quote.h"
#include "base/result_state.h"

namespace ostrell::control {

namespace {

std::string count(int64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// A reload's error on the one line of a plugin's output: no "|", which
// would start the performance data.
std::string reloadWhy(std::string_view text) { return flattenLine(text, 300, "|"); }

}  // namespace

// One lost result and two timeouts in 50 runs give state 2 and "1 result lost, 2 runs timed out in
// 50 runs". Cut output is reported in the performance data but never changes the state.
HealthResult judgeHealth(const HealthCounters& c) {
  std::vector<std::string> why;
  HealthResult h;
  if (c.lost > 0) {
    h.state = 2;
    why.push_back(count(c.lost, "result lost", "results lost"));
  }
  if (c.rejected > 0) {
    // The maximum only ever raises the state, so a 2 set for lost results survives the warnings
    // that follow.
    h.state = std::max<uint8_t>(h.state, 1);
    why.push_back(count(c.rejected, "result rejected", "results rejected") + ": no such service on the core");
  }
  if (c.queued > 0) {
    h.state = std::max<uint8_t>(h.state, 1);
    why.push_back(count(c.queued, "result queued", "results queued") + " while the server was away");
  }
  if (c.failedStarts > 0) {
    h.state = std::max<uint8_t>(h.state, 1);
    why.push_back(count(c.failedStarts, "run failed to start", "runs failed to start"));
  }
  if (c.timeouts > 0) {
    h.state = std::max<uint8_t>(h.state, 1);
    why.push_back(count(c.timeouts, "run timed out", "runs timed out"));
  }
  if (c.limitKills > 0) {
    h.state = std::max<uint8_t>(h.state, 1);
    why.push_back(count(c.limitKills, "run killed by its memory limit", "runs killed by their memory limit"));
  }
  // The failure stays out of `why`, because the reasons there are joined and closed with " in N
  // runs", which would not fit it.
  if (c.reloadFailure) h.state = std::max<uint8_t>(h.state, 1);
  std::string line = fmt::format("OSTRELL {} - ", resultStateName(false, h.state));
  if (why.empty() && !c.reloadFailure) {
    line +=
        fmt::format("{}, {}, every result delivered", count(c.checks, "check", "checks"), count(c.runs, "run", "runs"));
  } else if (!why.empty()) {
    for (size_t i = 0; i < why.size(); ++i) line += (i ? ", " : "") + why[i];
    line += fmt::format(" in {}", count(c.runs, "run", "runs"));
  }
  // After other reasons the failure follows a "; ". Standing alone it opens the text, and the
  // check and run counts come after it.
  if (c.reloadFailure) {
    line += fmt::format("{}the last reload failed: {}", why.empty() ? "" : "; ", reloadWhy(*c.reloadFailure));
    if (why.empty()) line += fmt::format("; {}, {}", count(c.checks, "check", "checks"), count(c.runs, "run", "runs"));
  }
  // Counts of the interval, not running totals, so no "c" unit.
  line += fmt::format(
      " | checks={} runs={} failed_starts={} timeouts={} cut={} queued={} oldest_queued={:.0f}s "
      "lost={} rss={}B cpu={:.3f}s",
      c.checks, c.runs, c.failedStarts, c.timeouts, c.cut, c.queued, c.oldestQueued.value_or(0), c.lost, c.rss, c.cpu);
  if (c.cgroups) line += fmt::format(" processes_ended={} limit_kills={}", c.processesEnded, c.limitKills);
  h.output = std::move(line);
  return h;
}

uint64_t residentBytes() {
  // statm's second field: resident pages.
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (!f) return 0;
  unsigned long size = 0, resident = 0;
  const int n = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  if (n != 2) return 0;
  // The kernel counts in pages: 2560 pages of 4096 bytes give 10485760.
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The sum runs from the start of the process, so the use in one interval is the difference between
// two readings.
double cpuSeconds() {
  rusage u{};
  if (::getrusage(RUSAGE_SELF, &u) != 0) return 0;
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

}  // namespace ostrell::control
