/*
 * Sleeps one interval at a time, turns running totals into the interval's counts and sends the
 * judged result down the road of a check. run() keeps the previous CPU and drop totals; send()
 * adds what is read at the moment of reporting. The interval is read from the configuration before
 * each wait, so a reloaded one applies from the next wait.
 */
#include "schedule/health_loop.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "config/check_config.h"
#include "deliver/spool.h"
#include "run/one_run.h"
#include "run/report.h"
#include "schedule/runner.h"
#include "schedule/status_board.h"

namespace ostrell::exec {

HealthLoop::HealthLoop(const Current& now, std::shared_ptr<RunShared> shared, std::shared_ptr<deliver::Router> router,
                       log::Logger& log)
    : now_(now), shared_(std::move(shared)), router_(std::move(router)), log_(log), wake_(loop().get_executor()) {}

void HealthLoop::stop() {
  // Set before the wake-up, since run() tests the flag as soon as its wait ends.
  stopping_ = true;
  wake_.notify();
}

asio::awaitable<void> HealthLoop::run() {
  double cpuBefore = control::cpuSeconds();
  int64_t droppedBefore = now_.spool ? now_.spool->droppedSoFar() : 0;
  while (!stopping_) {
    const auto every = std::chrono::nanoseconds(now_.conf->Health.Interval.ns);
    co_await wake_.wait(Wakeup::time_point::clock::now() +
                        std::chrono::duration_cast<Wakeup::time_point::duration>(every));
    if (stopping_) break;
    control::HealthCounters counts = shared_->board.takeInterval();
    const double cpu = control::cpuSeconds();
    // The exchange stores the new total and yields the old one: 12.0 s before and 12.5 s now count
    // as 0.5 s.
    counts.cpu = cpu - std::exchange(cpuBefore, cpu);
    const int64_t dropped = now_.spool ? now_.spool->droppedSoFar() : 0;
    counts.lost += dropped - std::exchange(droppedBefore, dropped);
    // Tested only after the counters and both totals have moved on.
    if (now_.conf->Health.Service.empty()) continue;
    co_await send(counts);
  }
}

asio::awaitable<void> HealthLoop::send(control::HealthCounters counts) {
  // Read before the report waits; a reload may replace the configuration then.
  const config::Config& conf = *now_.conf;
  const double now = unixNowPrecise();
  for (const auto& c : conf.checks)
    if (!c->Disabled) ++counts.checks;
  // A clock set back can put the oldest line in the future: now 100 and made 103 gives an age of
  // 0, not -3.
  if (now_.spool && conf.NscaConfig)
    if (auto made = now_.spool->oldestMade(conf.Icinga2 ? apiDestOf(*conf.Icinga2) : destOf(*conf.NscaConfig)))
      counts.oldestQueued = std::max(0.0, now - static_cast<double>(*made));
  counts.rss = control::residentBytes();
  counts.reloadFailure = shared_->board.reloadFailing();
  counts.cgroups = shared_->cgroups != nullptr;
  const control::HealthResult h = control::judgeHealth(counts);

  // The agent reports on itself as a service of its own host, to its own
  // server: a check of that name, as far as the road needs one.
  config::CheckConfig self;
  self.Name = conf.Health.Service;
  self.CheckType = "service";
  self.HostOverride = conf.HostID;
  self.NscaConfig = conf.NscaConfig;
  self.Icinga2 = conf.Icinga2;
  OneRun rec;
  rec.state = h.state;
  shared_->checkHolds.add();
  auto sent = co_await reportResult(self, h.output, conf.keylog, log_, rec, router_.get());
  shared_->checkHolds.done();
  if (!sent) log_.debug("daemon.Config.Run: The health result did not reach the server: {}", sent.error().text());
}

}  // namespace ostrell::exec
