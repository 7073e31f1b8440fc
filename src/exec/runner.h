#pragma once
// The check runner: one coroutine per check on the agent's loop. It waits for
// its ticker or the end of its generation, runs the check's program, judges
// the exit code, and reports an acceptable result over a fresh NSCA-NG
// session. It owns what a run changes: the run lock, the user to switch to,
// the ticker; a run's output lives in the run's own frame. It holds its check
// record by shared ownership, so a replaced configuration is freed when its
// last runner ends.

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/loop.h"
#include "config/check_config.h"
#include "config/config.h"
#include "exec/credentials.h"
#include "exec/generation.h"
#include "exec/run_slots.h"
#include "log/logger.h"

namespace ostrell::spool {
class Spool;
}

namespace ostrell::exec {

// Whether an exit code is acceptable for a check, and whether that clears the
// run's error. -1 stands for "no exit status" (a signal or a failed start).
struct Judgement {
  bool ok = false;
  bool clearErr = false;
};
Judgement judge(int64_t returnCode, const std::optional<std::vector<int64_t>>& acceptable, std::string_view checkType);

// A list as the runner logs argument vectors and environments:
//   {"a", "b c"}  ->  []string{"a", "b c"}
//   {}            ->  []string(nil)
std::string listText(const std::vector<std::string>& v);
// One text in double quotes as listText writes it:
//   say "hi"<LF>     ->  "say \"hi\"\n"
//   grüß             ->  "grüß"
//   byte FF          ->  "\xff"
//   U+0085, U+200B   ->  "\u0085\u200b"
std::string quoteForLog(std::string_view s);

// What a runner is started with: the check record, shared with every other
// reader and never written, and the user its process runs as, settled off
// the loop before the generation starts (a failed lookup fails the runner).
struct RunSpec {
  std::shared_ptr<const config::CheckConfig> check;
  Result<std::optional<Credentials>> runAs;
  // With splay on: the wait before the first tick, within the delay. None:
  // the first tick comes one delay after the start.
  std::optional<std::chrono::nanoseconds> firstTick = std::nullopt;
};
// A check's delay; one second when its definition has none.
std::chrono::nanoseconds periodOf(const config::CheckConfig& c);
// One RunSpec per check of `conf`, in list order. Looks users up: call it off the loop.
std::vector<RunSpec> prepareRuns(const config::Config& conf);

// Shared by every runner of one agent run and by the supervisor.
struct RunShared {
  log::Logger& log;
  // `checkHolds`: the runs in progress, raised before a run and lowered when
  // its reporting ends. The supervisor waits for it to be zero.
  WaitGroup checkHolds;
  // `MaxConcurrent`: a runner holds a slot from the start of its program to
  // the end of its report.
  RunSlots slots;
  RunShared(log::Logger& l, asio::any_io_executor ex, size_t maxConcurrent = config::dfltMaxConcurrent)
      : log(l), checkHolds(std::move(ex)), slots(maxConcurrent) {}
};

class Runner {
 public:
  // `keylog` is the `debug` switch of the configuration the check came from.
  // With a spool, a result whose session fails is queued there (and later
  // ones queue behind it); without one it is lost, as the log says.
  Runner(RunSpec spec, bool keylog, std::shared_ptr<Generation> gen, std::shared_ptr<RunShared> shared,
         std::shared_ptr<spool::Spool> spool = nullptr);
  // Runs until the generation ends while the runner waits: the `Run` of a
  // check. Returns the runner's last error (none after a clean report).
  // Loop thread only.
  asio::awaitable<Result<>> run();

 private:
  RunSpec spec_;
  bool keylog_;
  std::shared_ptr<Generation> gen_;
  std::shared_ptr<RunShared> shared_;
  std::shared_ptr<spool::Spool> spool_;
};

}  // namespace ostrell::exec
