#include "exec/runner.h"

#include <fmt/format.h>

#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "base/duration.h"
#include "base/loop.h"
#include "base/signals.h"
#include "exec/render.h"
#include "exec/spawn.h"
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

Runner::Runner(std::shared_ptr<config::CheckConfig> check, asio::any_io_executor ex)
    : check_(std::move(check)), state_(std::make_shared<State>(ex)) {}

void Runner::abandon() {
  state_->abandoned = true;
  state_->wake.cancel();
}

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

std::string truncationNote(const ProcessResult& r) {
  if (r.outTruncated && r.errTruncated) return "standard output and standard error";
  return r.outTruncated ? "standard output" : "standard error";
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
asio::awaitable<TickEnd> runTick(config::CheckConfig& c, log::Logger& log, WaitGroup& holds, Ticker::time_point due,
                                 std::chrono::nanoseconds period, MaybeError& err) {
  auto ex = co_await asio::this_coro::executor;
  const std::string periodText = formatDuration(period.count());
  log.debug("daemon.CheckConfig.Run: Tick '{}' for check '{}'.", tickTimeText(due), c.Name);
  ProcessDesc d = Cmd(c);
  log.debug("daemon.CheckConfig.Run: Check '{}' rendered command:\n{}", c.Name, describe(d));
  log.debug(
      "daemon.CheckConfig.Run: Check '{}' will be invoked with executable '{}' with args:\n{}\nAnd "
      "environment:\n{}",
      c.Name, d.path, goStringSlice(d.argv), goStringSlice(d.env));

  if (c.Disabled) {
    log.debug("daemon.CheckConfig.Run: Check '{}' is disabled; not running check.", c.Name);
    log.debug("daemon.CheckConfig.Run: Waiting {} to run '{}' again", periodText, c.Name);
    // The pause attends to nothing else; a signal meanwhile is held. The
    // lock stays taken, so later ticks stop at tryLock.
    asio::steady_timer pause(ex, period);
    std::error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return TickEnd::Paused;
  }

  Hold hold(holds);
  ProcessResult r = co_await runProcess(ex, d);
  int64_t returnCode = r.exitCode;
  MaybeError runErr = r.err;
  Judgement j = judge(returnCode, c.AcceptableReturns, c.CheckType);
  if (j.clearErr) runErr.reset();
  if (!j.ok && !runErr) runErr = Error(fmt::format("exit status {}", returnCode));
  c.stdoutBuf = std::move(r.out);
  c.stderrBuf = std::move(r.errOut);

  log.debug("daemon.CheckConfig.Run: Finished executing '{}'. Return code: {}", c.Name, returnCode);
  if (r.outTruncated || r.errTruncated)
    log.warning("daemon.CheckConfig.Run: Command '{}' wrote more than {} bytes of {}; the rest was dropped.", c.Name,
                maxCapture, truncationNote(r));
  if (!c.stderrBuf.empty())
    log.warning("daemon.CheckConfig.Run: Command '{}' gave following STDERR:\n{}", c.Name, c.stderrBuf);
  if (!c.stdoutBuf.empty())
    log.debug("daemon.CheckConfig.Run: Command '{}' gave following STDOUT:\n{}", c.Name, c.stdoutBuf);
  c.unlock();

  if (runErr) {
    if (!j.ok) {
      log.error("daemon.CheckConfig.Run: Command '{}' received Zelvo error:\n{}", c.Name, runErr->text());
      err = std::move(runErr);
      co_return TickEnd::Failed;
    }
    log.debug("daemon.CheckConfig.Run: Command '{}' received Zelvo error:\n{}", c.Name, runErr->text());
  }

  static const config::NscaNgConfig none{};
  const config::NscaNgConfig& nc = c.NscaConfig ? *c.NscaConfig : none;
  auto client = co_await nsca::Client::NewClient(ex, c.HostOverride.value_or(""), nc.AuthID.value_or(""), nc.Server,
                                                 nc.Port, nc.PSK, &log, c.conf->debug);
  if (!client) {
    log.error("daemon.CheckConfig.Run: Failed to get NSCA-NG client for '{}':\n{}", c.Name, client.error().text());
    err = client.error();
    co_return TickEnd::Failed;
  }
  auto& session = **client;
  log.debug("daemon.CheckConfig.Run: NSCA-NG session ID for check '{}': {}", c.Name, session.sessIdText());

  nsca::Ack sent;
  if (c.CheckType == "host")
    sent = co_await session.SendHostPush(c.Name, nsca::GetHostStateCode(returnCode), c.stdoutBuf);
  else
    sent = co_await session.SendSvcPush(c.Name, nsca::GetSvcStateCode(returnCode), c.stdoutBuf);
  if (sent.err) {
    log.error("daemon.CheckConfig.Run: Failed to successfully report to NSCA-NG server for {} check '{}':\n{}",
              c.CheckType, c.Name, sent.err->text());
    err = sent.err;
    co_return TickEnd::Failed;  // the session goes without QUIT
  }
  if (!sent.ok)
    log.warning(
        "daemon.CheckConfig.Run: NSCA-NG server did not successfully acknowledge receipt of results for {} check "
        "'{}'.",
        c.CheckType, c.Name);

  nsca::Ack quit = co_await session.Quit();
  if (quit.err) {
    log.error("daemon.CheckConfig.Run: Failed to end NSCA-NG session for '{}':\n{}", c.Name, quit.err->text());
    err = quit.err;
    co_return TickEnd::Failed;
  }
  if (!quit.ok)
    log.warning(
        "daemon.CheckConfig.Run: NSCA-NG server did not successfully acknowledge receipt of session end for check "
        "'{}'.",
        c.Name);

  err.reset();
  hold.release();
  log.debug("daemon.CheckConfig.Run: Waiting {} to run '{}' again", periodText, c.Name);
  co_return TickEnd::Reported;
}

// Helpers for the runner's start. Plain functions, so their errors and text
// take no room in the runner's long-lived frame.
MaybeError orphanError(const config::CheckConfig& c, log::Logger& log) {
  log.error("daemon.CheckConfig.Run: Check '{}' ({}): {}", c.Name, c.configPath, config::ErrOrphan().text());
  return config::ErrOrphan();
}

MaybeError delayError(const config::CheckConfig& c, int64_t periodNs, log::Logger& log) {
  // A periodic timer needs a positive period; only this check is affected.
  Error e(
      fmt::format("check '{}' in {}: Delay must be positive, got {}", c.Name, c.configPath, formatDuration(periodNs)));
  log.error("daemon.CheckConfig.Run: {}", e.text());
  return e;
}

void subscribe(asio::signal_set& sigs, const config::CheckConfig& c, log::Logger& log) {
  for (int s : reloadSigs) {
    std::error_code ec;
    sigs.add(s, ec);
    if (ec)
      log.error("daemon.CheckConfig.Run: Cannot subscribe '{}' to signal {}: {}", c.Name, sigName(s), ec.message());
  }
}

}  // namespace

// This frame lives as long as the check: it holds only what the waiting needs.
// Everything one run needs lives in runTick's frame.
asio::awaitable<MaybeError> Runner::run() {
  auto st = state_;
  auto& c = *check_;
  log::Logger& log = c.conf && c.conf->log ? *c.conf->log : log::Logger::discard();
  log.debug("daemon.CheckConfig.Run: Starting runner for '{}'.", c.Name);
  // The error of a failed start, then of the most recent failed run.
  MaybeError err;

  if (c.conf == nullptr || !c.conf->checkHolds) {
    st->finished = true;
    err = orphanError(c, log);
    co_return err;
  }
  WaitGroup& holds = *c.conf->checkHolds;

  // The subscription holds a signal that arrives while the runner is busy
  // until it waits again; one is enough, since the first one ends it.
  asio::signal_set sigs(st->wake.get_executor());
  subscribe(sigs, c, log);
  sigs.async_wait([st](const std::error_code& ec, int sig) {
    if (ec) return;
    st->sig = sig;
    st->wake.cancel();
  });

  const int64_t periodNs = c.Delay ? c.Delay->ns : 1'000'000'000;
  if (periodNs <= 0) {
    err = delayError(c, periodNs, log);
    st->finished = true;
    co_return err;
  }
  const auto period = std::chrono::nanoseconds(periodNs);

  Ticker ticker;
  ticker.start(Ticker::clock::now(), std::chrono::duration_cast<Ticker::duration>(period));

  for (;;) {
    if (st->sig != 0 || st->abandoned) break;
    auto due = ticker.take(Ticker::clock::now());
    if (!due) {
      st->wake.expires_at(ticker.nextDue());
      std::error_code ec;
      co_await st->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }

    if (!c.tryLock()) {
      ticker.restart(Ticker::clock::now());
      continue;
    }
    if (co_await runTick(c, log, holds, *due, period, err) == TickEnd::Reported) ticker.restart(Ticker::clock::now());
  }

  if (st->sig != 0)
    log.debug("daemon.CheckConfig.Run: Received reload/stop signal {} ({}) for '{}'.", sigName(st->sig), st->sig,
              c.Name);
  {
    Hold hold(holds);
    ticker.stop();
  }
  st->finished = true;
  co_return err;
}

asio::awaitable<MaybeError> runCheck(std::shared_ptr<config::CheckConfig> check) {
  Runner r(std::move(check), co_await asio::this_coro::executor);
  co_return co_await r.run();
}

}  // namespace ostrell::exec
