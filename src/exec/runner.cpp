#include "exec/runner.h"

#include <fmt/format.h>

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "base/duration.h"
#include "base/loop.h"
#include "base/signals.h"
#include "base/utf8.h"
#include "exec/one_run.h"
#include "exec/render.h"
#include "exec/spawn.h"
#include "exec/splay.h"
#include "exec/ticker.h"
#include "nsca/client.h"

namespace ostrell::exec {

Judgement judge(int64_t returnCode, const std::optional<std::vector<int64_t>>& acceptable, std::string_view checkType) {
  if (acceptable) {
    for (int64_t a : *acceptable)
      if (a < 0 || a == returnCode) return {true, true};
    // Exit status 0 carries no error, so it is reported whatever the list says.
    return {returnCode == 0, false};
  }
  if (returnCode == 0) return {true, false};
  int64_t worst = checkType == "host" ? 2 : 3;
  if (returnCode >= 1 && returnCode <= worst) return {true, true};
  return {false, false};
}

namespace {

// Control characters, and the format characters that would hide or reorder
// text, are escaped; everything else is shown as it is.
bool printable(char32_t r) {
  return !(r < 0x20 || (r >= 0x7f && r < 0xa0) || r == 0xad || r == 0x2028 || r == 0x2029 || r == 0xfeff ||
           (r >= 0x200b && r <= 0x200f) || (r >= 0x202a && r <= 0x202e));
}

std::string_view shortEscape(unsigned char c) {
  static constexpr std::pair<unsigned char, std::string_view> escapes[] = {
      {'\a', "\\a"}, {'\b', "\\b"}, {'\f', "\\f"}, {'\n', "\\n"},  {'\r', "\\r"},
      {'\t', "\\t"}, {'\v', "\\v"}, {'"', "\\\""}, {'\\', "\\\\"},
  };
  for (const auto& [ch, e] : escapes)
    if (ch == c) return e;
  return {};
}

}  // namespace

std::string quoteForLog(std::string_view s) {
  std::string out = "\"";
  auto hex = [&](unsigned v, int width, char kind) { out += fmt::format("\\{}{:0{}x}", kind, v, width); };
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (auto e = shortEscape(c); !e.empty()) {
      out += e;
      ++i;
      continue;
    }
    const utf8::Rune r = utf8::decode(s, i);
    if (!r.ok) {
      hex(c, 2, 'x');
    } else if (printable(r.r)) {
      out.append(s.substr(i, r.width));
    } else if (r.r < 0x80) {
      hex(r.r, 2, 'x');
    } else if (r.r < 0x10000) {
      hex(r.r, 4, 'u');
    } else {
      hex(r.r, 8, 'U');
    }
    i += r.width;
  }
  return out + "\"";
}

std::string listText(const std::vector<std::string>& v) {
  if (v.empty()) return "[]string(nil)";
  std::string out = "[]string{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += quoteForLog(v[i]);
  }
  return out + "}";
}

std::chrono::nanoseconds periodOf(const config::CheckConfig& c) {
  return std::chrono::nanoseconds(c.Delay ? c.Delay->ns : 1'000'000'000);
}

std::vector<RunSpec> prepareRuns(const config::Config& conf) {
  std::vector<RunSpec> out;
  out.reserve(conf.checks.size());
  for (const auto& c : conf.checks) {
    out.push_back({c, runAsFor(*c)});
    if (conf.Splay) out.back().firstTick = splayOffset(conf.HostID.value_or(""), c->Name, periodOf(*c));
  }
  return out;
}

Runner::Runner(RunSpec spec, bool keylog, std::shared_ptr<Generation> gen, std::shared_ptr<RunShared> shared,
               std::shared_ptr<spool::Spool> spool)
    : spec_(std::move(spec)),
      keylog_(keylog),
      gen_(std::move(gen)),
      shared_(std::move(shared)),
      spool_(std::move(spool)) {}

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
  const int64_t limit = c.NscaConfig ? c.NscaConfig->maxCommandSize() : config::dfltMaxCommandSize;
  log.warning(
      "daemon.CheckConfig.Run: Output of check '{}' was cut: {} bytes dropped so that the result fits the NSCA-NG "
      "server's MaxCommandSize of {} bytes.",
      c.Name, dropped, limit);
}

// How one tick ended, for the runner's waiting loop.
enum class TickEnd {
  Paused,    // the check is disabled; the ticker carries on as it was
  Failed,    // the run or its report failed
  Reported,  // a result reached the server; the period starts again
};

// One tick, from rendering the command to ending the NSCA-NG session. Its
// own coroutine, so the frame with the process, its output and the session
// exists only while a tick runs, not for the whole idle life of the runner.
// `err` is the runner's error: a failure sets it, a report clears it.
struct TickContext {
  const config::CheckConfig& c;
  const std::optional<Credentials>& runAs;
  bool keylog;
  log::Logger& log;
  WaitGroup& holds;
  Generation& gen;
  asio::steady_timer& wake;  // the runner's wake-up, which the generation's end cancels
  spool::Spool* spool;       // null: no spool
};

asio::awaitable<TickEnd> runTick(TickContext t, Ticker::time_point due, std::chrono::nanoseconds period,
                                 MaybeError& err, bool& cutWarned) {
  const config::CheckConfig& c = t.c;
  log::Logger& log = t.log;
  // The texts of the debug lines (times, quoted command and environment)
  // cost more than the rest of the tick's own work: built only when logged.
  const bool debug = log.debugOn();
  if (debug) log.debug("daemon.CheckConfig.Run: Tick '{}' for check '{}'.", tickTimeText(due), c.Name);
  ProcessDesc d = renderRun(c, t.runAs, log);

  if (c.Disabled) {
    log.debug("daemon.CheckConfig.Run: Check '{}' is disabled; not running check.", c.Name);
    log.debug("daemon.CheckConfig.Run: Waiting {} to run '{}' again", formatDuration(period.count()), c.Name);
    // The pause outlasts a reload, which ends the runner once it waits
    // again, but not a stop. The run lock stays taken, so later ticks end at
    // once.
    const auto until = Ticker::clock::now() + std::chrono::duration_cast<Ticker::duration>(period);
    t.wake.expires_at(until);
    while (!t.gen.stopped() && Ticker::clock::now() < until) {
      std::error_code ec;
      co_await t.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return TickEnd::Paused;
  }

  Hold hold(t.holds);
  OneRun rec;
  MaybeError runErr = co_await runAndReport(c, d, t.keylog, log, true, rec, t.spool);
  // Only a run that got as far as its result line says whether it fitted.
  if (!rec.line.empty()) noteCut(c, rec.dropped, cutWarned, log);
  if (runErr) {
    err = std::move(runErr);
    co_return TickEnd::Failed;
  }

  err.reset();
  hold.release();
  if (debug) log.debug("daemon.CheckConfig.Run: Waiting {} to run '{}' again", formatDuration(period.count()), c.Name);
  co_return TickEnd::Reported;
}

// Helpers for the runner's start. Plain functions, so their errors and text
// take no room in the runner's long-lived frame.
Error runAsError(const config::CheckConfig& c, const Error& e, log::Logger& log) {
  Error out(fmt::format("check '{}' in {}: {}", c.Name, c.configPath, e.text()));
  log.error("daemon.CheckConfig.Run: {}", out.text());
  return out;
}

Error delayError(const config::CheckConfig& c, int64_t periodNs, log::Logger& log) {
  // A periodic timer needs a positive period; only this check is affected.
  Error e(
      fmt::format("check '{}' in {}: Delay must be positive, got {}", c.Name, c.configPath, formatDuration(periodNs)));
  log.error("daemon.CheckConfig.Run: {}", e.text());
  return e;
}

}  // namespace

// This frame lives as long as the runner: it holds only what the waiting
// needs. Everything one run needs lives in runTick's frame.
asio::awaitable<Result<>> Runner::run() {
  const config::CheckConfig& c = *spec_.check;
  log::Logger& log = shared_->log;
  WaitGroup& holds = shared_->checkHolds;
  Generation& gen = *gen_;
  log.debug("daemon.CheckConfig.Run: Starting runner for '{}'.", c.Name);

  if (!spec_.runAs) co_return fail(runAsError(c, spec_.runAs.error(), log));
  const auto period = periodOf(c);
  if (period.count() <= 0) co_return fail(delayError(c, period.count(), log));

  asio::steady_timer wake(co_await asio::this_coro::executor);
  Generation::Waiter waiter(gen, wake);
  const TickContext tick{c, *spec_.runAs, keylog_, log, holds, gen, wake, spool_.get()};
  // `runLock`: taken for a tick, released before reporting; a disabled
  // check's runner keeps it for its life. Only this runner ever tries it.
  bool runLock = false;
  // `err`: the error of the most recent failed run; none after a clean report.
  MaybeError err;
  bool cutWarned = false;  // the check's output was cut and that was logged

  Ticker ticker;
  const auto start = Ticker::clock::now();
  if (spec_.firstTick)
    ticker.startAt(start + std::chrono::duration_cast<Ticker::duration>(*spec_.firstTick),
                   std::chrono::duration_cast<Ticker::duration>(period));
  else
    ticker.start(start, std::chrono::duration_cast<Ticker::duration>(period));
  while (gen.endedBy() == 0) {
    auto due = ticker.take(Ticker::clock::now());
    if (!due) {
      wake.expires_at(ticker.nextDue());
      std::error_code ec;
      co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (runLock) {
      ticker.restart(Ticker::clock::now());
      continue;
    }
    runLock = true;
    // `MaxConcurrent`: a run waits for a slot, first come first served; a
    // disabled check never runs, so it takes none.
    RunSlots::Slot slot;
    if (!c.Disabled && !(slot = shared_->slots.tryTake())) {
      log.debug("daemon.CheckConfig.Run: Check '{}' waits for a free run slot ({} runs in flight).", c.Name,
                shared_->slots.inUse());
      slot = co_await waitForSlot(shared_->slots, wake, gen);
      if (!slot) {  // the generation ended while the check waited
        runLock = false;
        continue;
      }
    }
    TickEnd end = co_await runTick(tick, *due, period, err, cutWarned);
    if (end != TickEnd::Paused) runLock = false;
    if (end == TickEnd::Reported) ticker.restart(Ticker::clock::now());
  }

  const int sig = gen.endedBy();
  log.debug("daemon.CheckConfig.Run: Received reload/stop signal {} ({}) for '{}'.", sigName(sig), sig, c.Name);
  {
    Hold hold(holds);
    ticker.stop();
  }
  if (err) co_return fail(std::move(*err));
  co_return Result<>{};
}

}  // namespace ostrell::exec
