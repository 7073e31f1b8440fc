#include "schedule/runner.h"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <asio/this_coro.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "base/duration.h"
#include "base/loop.h"
#include "base/signals.h"
#include "base/task.h"
#include "run/one_run.h"
#include "run/render.h"
#include "schedule/splay.h"
#include "schedule/ticker.h"

// The "daemon.*" log lines are fixed texts, part of the agent's output that
// operators filter on: they stay byte for byte.

namespace ostrell::exec {

ErrorSink logTaskErrors(log::Logger& log) {
  return [&log](const Error& e) { log.error("daemon.Config.Run: {}", e.text()); };
}

// Set-up gives every check a positive Delay.
std::chrono::nanoseconds periodOf(const config::CheckConfig& c) { return std::chrono::nanoseconds(c.Delay->ns); }

std::vector<RunSpec> prepareRuns(const config::Config& conf) {
  std::vector<RunSpec> out;
  out.reserve(conf.checks.size());
  for (const auto& c : conf.checks) {
    out.push_back({c, runAsFor(*c)});
    if (conf.Splay) out.back().firstTick = splayOffset(conf.HostID.value_or(""), c->Name, periodOf(*c));
  }
  return out;
}

// A waiting check. Its coroutine exists only while a tick of it runs.
// The members largest first, so that the small ones share the last word.
struct Runner::Check {
  std::shared_ptr<const config::CheckConfig> c;
  Ticker ticker;
  // `err`: the error of the most recent failed run; none after a clean report.
  std::unique_ptr<Error> err;
  std::optional<Credentials> runAs;
  // `runLock`: taken while a tick is due or running. A disabled check keeps
  // it once its pause is over (`locked`), so its later ticks end at once.
  bool inTick = false;
  bool locked = false;
  bool cutWarned = false;  // the check's output was cut and that was logged
};

// What the generation's waiting takes: one timer for every check.
struct Runner::Queue {
  explicit Queue(const asio::any_io_executor& e) : ex(e), wake(e) {}
  asio::any_io_executor ex;
  // Woken by the generation's end, a granted run slot, and a tick that
  // ends with its check due before the current deadline.
  Wakeup wake;
  std::vector<Check> checks;  // never grows once the runner runs: ticks hold indices
  // Idle checks by their next firing, earliest first (a heap).
  std::vector<std::pair<Ticker::time_point, uint32_t>> due;
  // Due checks waiting for a run slot, first come first served, with the
  // firing each waits to run.
  std::deque<std::pair<uint32_t, Ticker::time_point>> ready;
  // The place of `ready`'s first check in the run slots' queue.
  std::optional<RunSlots::Place> place;
  size_t inFlight = 0;  // ticks started and not ended
  bool ending = false;  // the generation ended and the idle checks have left
  ErrorList errors;     // the checks' last errors, as they end
  // For `ostrell status`: each check's index by a 32-bit hash of its name,
  // sorted, so that the first of two checks with one name comes first. A
  // waiting check costs 8 bytes here rather than a node with its name.
  std::vector<std::pair<uint32_t, uint32_t>> byName;
  static uint32_t nameHash(std::string_view name) {
    const size_t h = std::hash<std::string_view>{}(name);
    return static_cast<uint32_t>(h ^ (h >> 32));
  }

  // The first check named `name`, as the configuration lists them. A check
  // that has ended no longer has its record, nor so its name: one met
  // before a match is taken as the match. Checks end only once their
  // generation has ended, so at worst a check of an ending generation
  // whose name shares the hash of an ended one reads as ended a little early.
  std::optional<uint32_t> find(std::string_view name) const {
    const uint32_t h = nameHash(name);
    for (auto it = std::lower_bound(byName.begin(), byName.end(), std::pair<uint32_t, uint32_t>{h, 0});
         it != byName.end() && it->first == h; ++it) {
      const Check& k = checks[it->second];
      if (!k.c || k.c->Name == name) return it->second;
    }
    return std::nullopt;
  }
};

enum class Runner::TickEnd {
  Paused,    // the check is disabled; the ticker carries on as it was
  Failed,    // the run or its report failed
  Reported,  // a result reached the server; the period starts again
};

Runner::Runner(std::vector<RunSpec> runs, bool keylog, std::shared_ptr<Generation> gen,
               std::shared_ptr<RunShared> shared, std::shared_ptr<deliver::Router> router,
               std::shared_ptr<ErrorList> errs)
    : runs_(std::move(runs)),
      keylog_(keylog),
      gen_(std::move(gen)),
      shared_(std::move(shared)),
      router_(std::move(router)),
      errs_(std::move(errs)) {}

Runner::~Runner() = default;

namespace {

// Lowers checkHolds on every way out of a run once it was raised.
class Hold {
 public:
  explicit Hold(WaitGroup& wg) : wg_(wg) { wg_.add(1); }
  ~Hold() { release(); }
  void release() {
    if (held_) wg_.done();
    held_ = false;
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  WaitGroup& wg_;
  bool held_ = true;
};

// One warning when a check's output starts to be cut, none while it stays
// cut, and the next cut warns again once a run has fitted.
void noteCut(const config::CheckConfig& c, size_t dropped, bool& warned, log::Logger& log) {
  if (dropped == 0) {
    warned = false;
    return;
  }
  if (warned) return;
  warned = true;
  // Set-up gives every check an NSCA-NG block (its own or the agent's).
  const int64_t limit = c.NscaConfig->maxCommandSize();
  log.warning(
      "daemon.CheckConfig.Run: Output of check '{}' was cut: {} bytes dropped so that the result fits the NSCA-NG "
      "server's MaxCommandSize of {} bytes.",
      c.Name, dropped, limit);
}

// A check whose user lookup failed: it does not run, and its error is logged.
Error runAsError(const config::CheckConfig& c, const Error& e, log::Logger& log) {
  Error out(fmt::format("check '{}' in {}: {}", c.Name, c.configPath, e.text()));
  log.error("daemon.CheckConfig.Run: {}", out.text());
  return out;
}

// The heap order of Queue::due: the earliest firing on top.
bool later(const std::pair<Ticker::time_point, uint32_t>& a, const std::pair<Ticker::time_point, uint32_t>& b) {
  return a.first > b.first;
}

}  // namespace

// One tick, from rendering the command to the outcome of its report. Its
// frame, with the process and its output, exists only while the tick runs;
// the session that carries the result belongs to the destination's sender.
asio::awaitable<void> Runner::tick(uint32_t idx, Ticker::time_point due, RunSlots::Slot slot) {
  Check& k = q_->checks[idx];
  const config::CheckConfig& c = *k.c;
  log::Logger& log = shared_->log;
  const auto period = periodOf(c);
  // The texts of the debug lines (times, quoted command and environment)
  // cost more than the rest of the tick's own work: built only when logged.
  const bool debug = log.debugOn();
  if (debug) log.debug("daemon.CheckConfig.Run: Tick '{}' for check '{}'.", tickTimeText(due), c.Name);
  ProcessDesc d = renderRun(c, k.runAs, log);

  if (c.Disabled) {
    log.debug("daemon.CheckConfig.Run: Check '{}' is disabled; not running check.", c.Name);
    log.debug("daemon.CheckConfig.Run: Waiting {} to run '{}' again", formatDuration(period.count()), c.Name);
    // The pause outlasts a reload, which ends the check once the pause is
    // over, but not a stop. The run lock stays taken, so later ticks end at
    // once.
    Wakeup pause(q_->ex);
    Generation::Waiter waiter(*gen_, pause);
    const auto until = Ticker::clock::now() + std::chrono::duration_cast<Ticker::duration>(period);
    while (!gen_->stopped() && Ticker::clock::now() < until) co_await pause.wait(until);
    tickEnded(idx, TickEnd::Paused);
    co_return;
  }

  TickEnd end = TickEnd::Failed;
  {
    Hold hold(shared_->checkHolds);
    OneRun rec;
    const double startedAt = unixNowPrecise();
    Result<> ran = co_await runAndReport(c, d, keylog_, log, true, rec, router_.get(), shared_->cgroups.get());
    shared_->board.noteRun(c, rec, ran, startedAt);
    // Only a run that got as far as its result line says whether it fitted.
    if (!rec.line.empty()) noteCut(c, rec.dropped, k.cutWarned, log);
    if (!ran) {
      k.err = std::make_unique<Error>(std::move(ran.error()));
    } else {
      k.err.reset();
      end = TickEnd::Reported;
      hold.release();
      if (debug)
        log.debug("daemon.CheckConfig.Run: Waiting {} to run '{}' again", formatDuration(period.count()), c.Name);
    }
  }
  slot.reset();
  tickEnded(idx, end);
}

void Runner::startTick(uint32_t idx, Ticker::time_point due, RunSlots::Slot slot) {
  ++q_->inFlight;
  // A tick that throws is logged by its sink and counts as a failed run.
  spawnTask(q_->ex, "tick of check '" + q_->checks[idx].c->Name + "'", logTaskErrors(shared_->log),
            tick(idx, due, std::move(slot)), [this, idx](Result<> end) {
              if (end) return;
              q_->checks[idx].err = std::make_unique<Error>(std::move(end.error()));
              tickEnded(idx, TickEnd::Failed);
            });
}

void Runner::tickEnded(uint32_t idx, TickEnd end) {
  Queue& q = *q_;
  Check& k = q.checks[idx];
  k.inTick = false;
  --q.inFlight;
  if (end == TickEnd::Paused) k.locked = true;
  if (end == TickEnd::Reported) k.ticker.restart(Ticker::clock::now());
  if (gen_->endedBy() != 0) {
    // Before the queue has seen the end, it ends this check with the other
    // idle ones.
    if (!q.ending) return;
    endCheck(k);
    if (q.inFlight == 0) q.wake.notify();
    return;
  }
  if (!k.locked) schedule(idx);
}

void Runner::schedule(uint32_t idx) {
  Queue& q = *q_;
  const auto at = q.checks[idx].ticker.nextDue();
  q.due.emplace_back(at, idx);
  std::push_heap(q.due.begin(), q.due.end(), later);
  if (at < q.wake.deadline()) q.wake.notify();
}

void Runner::endCheck(Check& k) {
  const int sig = gen_->endedBy();
  shared_->log.debug("daemon.CheckConfig.Run: Received reload/stop signal {} ({}) for '{}'.", sigName(sig), sig,
                     k.c->Name);
  k.ticker.stop();
  if (k.err) addError(std::move(*k.err));
  k.err.reset();
  // The record of a replaced configuration goes with its last reader.
  k.c.reset();
}

void Runner::addError(Error e) {
  if (errs_) errs_->add(e);
  q_->errors.add(std::move(e));
}

void Runner::load(Ticker::time_point start) {
  Queue& q = *q_;
  q.checks.reserve(runs_.size());
  q.due.reserve(runs_.size());
  q.byName.reserve(runs_.size());
  for (auto& run : runs_) {
    const config::CheckConfig& c = *run.check;
    // A fixed text, like every "daemon.*" line: it names the check's start.
    shared_->log.debug("daemon.CheckConfig.Run: Starting runner for '{}'.", c.Name);
    if (!run.runAs) {
      addError(runAsError(c, run.runAs.error(), shared_->log));
      continue;
    }
    q.byName.emplace_back(Queue::nameHash(c.Name), static_cast<uint32_t>(q.checks.size()));
    Check& k = q.checks.emplace_back();
    k.c = std::move(run.check);
    k.runAs = *run.runAs;
    const auto p = std::chrono::duration_cast<Ticker::duration>(periodOf(c));
    if (run.firstTick)
      k.ticker.startAt(start + std::chrono::duration_cast<Ticker::duration>(*run.firstTick), p);
    else
      k.ticker.start(start, p);
    q.due.emplace_back(k.ticker.nextDue(), static_cast<uint32_t>(q.checks.size() - 1));
  }
  std::vector<RunSpec>().swap(runs_);
  std::make_heap(q.due.begin(), q.due.end(), later);
  std::sort(q.byName.begin(), q.byName.end());
  ::malloc_trim(0);
}

void Runner::takeDue(Ticker::time_point now) {
  Queue& q = *q_;
  RunSlots& slots = shared_->slots;
  while (!q.due.empty() && q.due.front().first <= now) {
    std::pop_heap(q.due.begin(), q.due.end(), later);
    const uint32_t idx = q.due.back().second;
    q.due.pop_back();
    Check& k = q.checks[idx];
    const auto due = k.ticker.take(now);
    if (!due) {
      schedule(idx);
      continue;
    }
    k.inTick = true;
    // `MaxConcurrent`: a run waits for a slot, first come first served; a
    // disabled check never runs, so it takes none.
    if (k.c->Disabled) {
      startTick(idx, *due, {});
      continue;
    }
    if (q.ready.empty()) {
      if (auto slot = slots.tryTake()) {
        startTick(idx, *due, std::move(slot));
        continue;
      }
    }
    shared_->log.debug("daemon.CheckConfig.Run: Check '{}' waits for a free run slot ({} runs in flight).", k.c->Name,
                       slots.inUse());
    q.ready.emplace_back(idx, *due);
  }
}

void Runner::startReady() {
  Queue& q = *q_;
  RunSlots& slots = shared_->slots;
  while (!q.ready.empty()) {
    RunSlots::Slot slot;
    if (q.place) {
      if (!(slot = q.place->take())) break;
      q.place.reset();
    } else if (!(slot = slots.tryTake())) {
      q.place.emplace(slots, q.wake);
      break;
    }
    const auto [idx, due] = q.ready.front();
    q.ready.pop_front();
    startTick(idx, due, std::move(slot));
  }
}

void Runner::endWaiting() {
  Queue& q = *q_;
  // The checks waiting for a slot give up their place (a slot granted at
  // the same moment is passed on) and end with the idle ones; a check in a
  // run ends when its run has reported.
  q.place.reset();
  for (const auto& [idx, due] : q.ready) q.checks[idx].inTick = false;
  q.ready.clear();
  q.ending = true;
  for (auto& k : q.checks)
    if (!k.inTick) endCheck(k);
}

std::optional<Runner::Live> Runner::live(const std::string& name) const {
  if (!q_) return std::nullopt;
  const auto idx = q_->find(name);
  if (!idx) return std::nullopt;
  const Check& k = q_->checks[*idx];
  if (!k.c) return std::nullopt;
  Live l;
  l.inTick = k.inTick;
  if (!k.inTick && !k.locked && !q_->ending) l.nextDue = k.ticker.nextDue();
  return l;
}

std::unordered_map<std::string, Ticker::time_point> Runner::nextDues() const {
  std::unordered_map<std::string, Ticker::time_point> out;
  if (!q_ || q_->ending || gen_->endedBy() != 0) return out;
  for (const auto& [hash, idx] : q_->byName) {
    const Check& k = q_->checks[idx];
    if (k.c && !k.inTick && !k.locked && k.ticker.running() && q_->find(k.c->Name) == idx)
      out.emplace(k.c->Name, k.ticker.nextDue());
  }
  return out;
}

asio::awaitable<Result<>> Runner::run() {
  q_ = std::make_unique<Queue>(co_await asio::this_coro::executor);
  Queue& q = *q_;
  load(Ticker::clock::now());

  Generation::Waiter waiter(*gen_, q.wake);
  // With no check that can run, there is nothing to wait for.
  while (!q.checks.empty() && gen_->endedBy() == 0) {
    takeDue(Ticker::clock::now());
    startReady();
    co_await q.wake.wait(q.due.empty() ? Ticker::time_point::max() : q.due.front().first);
  }
  endWaiting();
  while (q.inFlight > 0) co_await q.wake.wait();

  // One error keeps its own form; several are one error of their lines.
  if (q.errors.empty()) co_return Result<>{};
  if (q.errors.size() == 1) co_return fail(q.errors.errors().front());
  co_return fail(q.errors.text());
}

}  // namespace ostrell::exec
