#include "exec/runner.h"

#include <fmt/format.h>

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "base/duration.h"
#include "base/loop.h"
#include "base/signals.h"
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

std::string goQuote(std::string_view s) {
  std::string out = "\"";
  auto hex = [&](unsigned v, int width, char kind) { out += fmt::format("\\{}{:0{}x}", kind, v, width); };
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        default:
          if (c < 0x20 || c == 0x7f)
            hex(c, 2, 'x');
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence; a byte that starts no valid sequence is
    // printed as \x.. like Go does.
    int len = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    if (c >= 0xf5) len = 0;
    uint32_t cp = len == 2 ? c & 0x1f : len == 3 ? c & 0x0f : c & 0x07;
    bool valid = len > 0 && i + len <= s.size();
    for (int k = 1; valid && k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) valid = false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if (valid &&
        ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff)))
      valid = false;
    if (!valid) {
      hex(c, 2, 'x');
      ++i;
      continue;
    }
    // Runes Go does not count as printable: C1 controls and a few format characters.
    bool printable = !(cp < 0xa0 || cp == 0xad || cp == 0x2028 || cp == 0x2029 || cp == 0xfeff ||
                       (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x202a && cp <= 0x202e));
    if (printable)
      out.append(s.substr(i, len));
    else if (cp < 0x10000)
      hex(cp, 4, 'u');
    else
      hex(cp, 8, 'U');
    i += len;
  }
  return out + "\"";
}

std::string goStringSlice(const std::vector<std::string>& v) {
  if (v.empty()) return "[]string(nil)";
  std::string out = "[]string{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += goQuote(v[i]);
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
                                 MaybeError& err) {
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
  if (MaybeError e = co_await runAndReport(c, d, t.keylog, log, true, rec, t.spool)) {
    err = std::move(e);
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
    TickEnd end = co_await runTick(tick, *due, period, err);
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
