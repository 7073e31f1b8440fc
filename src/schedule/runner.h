#pragma once
// The check runners of a generation, on the agent's loop. Each check waits
// for its ticker or the end of its generation, runs its program, judges the
// exit code, and hands an acceptable result to the delivery router
// (deliver/router.h), which carries it on a session of its own or on one of
// the destination's kept-open sessions (KeepAlive). The runner owns what a
// run changes: each check's run lock, user to switch to, ticker and last
// error; a run's process and output live in the run's own frame. It
// holds the check records by shared ownership, so a replaced configuration
// is freed when the last runner reading it ends.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/error_list.h"
#include "base/loop.h"
#include "base/task.h"
#include "config/check_config.h"
#include "config/config.h"
#include "log/logger.h"
#include "process/cgroup_tree.h"
#include "run/credentials.h"
#include "schedule/generation.h"
#include "schedule/run_slots.h"
#include "schedule/status_board.h"
#include "schedule/ticker.h"

namespace ostrell::deliver {
class Router;
}

namespace ostrell::exec {

// What a check is started with: its record, shared with every other reader
// and never written, and the user its process runs as, settled off the loop
// before the generation starts (a failed lookup keeps the check from running).
struct RunSpec {
  std::shared_ptr<const config::CheckConfig> check;
  Result<std::optional<Credentials>> runAs;
  // With splay on: the wait before the first tick, within the delay. None:
  // the first tick comes one delay after the start.
  std::optional<std::chrono::nanoseconds> firstTick = std::nullopt;
};
// A check's delay, as set-up settled it.
std::chrono::nanoseconds periodOf(const config::CheckConfig& c);
// One RunSpec per check of `conf`, in list order. Looks users up: call it off the loop.
std::vector<RunSpec> prepareRuns(const config::Config& conf);

// The sink of the agent's tasks (base/task.h): a failed task's error line.
ErrorSink logTaskErrors(log::Logger& log);

// Shared by every runner of one agent run and by the supervisor.
struct RunShared {
  log::Logger& log;
  // `checkHolds`: the runs in progress, raised before a run and lowered when
  // its reporting ends. The supervisor waits for it to be zero.
  WaitGroup checkHolds;
  // `MaxConcurrent`: a runner holds a slot from the start of its program to
  // the end of its report.
  RunSlots slots;
  // What `ostrell status` and the health result read; the ticks write it.
  StatusBoard board;
  // The checks' cgroups; null where the agent runs them without (no
  // writable cgroup v2 hierarchy, or switched off). Set before the first
  // generation starts, for the agent run.
  std::shared_ptr<const CgroupTree> cgroups;
  RunShared(log::Logger& l, asio::any_io_executor ex, size_t maxConcurrent = config::kDefaultMaxConcurrent)
      : log(l), checkHolds(std::move(ex)), slots(maxConcurrent) {}
};

// The checks of one generation. A waiting check is a plain record (its
// definition, user, ticker, run lock and last error) in one timer queue; only
// a check whose tick is due gets a coroutine, for as long as its tick runs,
// so ten thousand waiting checks cost their records and one timer.
//
// The queue has two levels. A check is in exactly one of three places: the
// heap of due records (idle, by next firing), the ready list (due, waiting
// for a run slot, first come first served; only its first entry holds a
// place in the run slots' queue), or in its tick. `inTick` holds from leaving
// the heap until the tick ends, the wait in the ready list included. A
// disabled check past its pause is in none.
class Runner {
 public:
  // `keylog` is the key-log switch (`Config::keylog`, `--keylog`) of the
  // configuration the checks came from. Results go through `router` (null: a session per result, no
  // spool). With a spool, a result whose session fails is queued there (and
  // later ones queue behind it); without one it is lost, as the log says.
  // `errs`, when given, gets each check's error as that check ends.
  Runner(std::vector<RunSpec> runs, bool keylog, std::shared_ptr<Generation> gen, std::shared_ptr<RunShared> shared,
         std::shared_ptr<deliver::Router> router = nullptr, std::shared_ptr<ErrorList> errs = nullptr);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Runs the checks until the generation ends, then until the last run in
  // progress has reported: the `Run` of every check. Returns the checks'
  // last errors, one per line (none after clean reports). Loop thread only;
  // the Runner must outlive the returned awaitable.
  asio::awaitable<Result<>> run();

  // Where a check of this generation stands now: in a tick (due, running,
  // or waiting for a run slot) or idle until `nextDue`. None for a check the
  // runner does not hold (unknown, ended, or never started).
  struct Live {
    bool inTick = false;
    std::optional<Ticker::time_point> nextDue;
  };
  std::optional<Live> live(const std::string& name) const;
  // When each idle check of this generation is due next, by name: what a
  // generation started again on the same configuration keeps. Empty once
  // the generation has ended. Checks in a tick are left out.
  std::unordered_map<std::string, Ticker::time_point> nextDues() const;

 private:
  struct Check;
  struct Queue;
  enum class TickEnd;
  asio::awaitable<void> tick(uint32_t idx, Ticker::time_point due, RunSlots::Slot slot);
  void startTick(uint32_t idx, Ticker::time_point due, RunSlots::Slot slot);
  void tickEnded(uint32_t idx, TickEnd end);
  void endCheck(Check& k);
  void schedule(uint32_t idx);
  void addError(Error e);
  // The steps of run(): the records made from runs_, the due checks taken
  // off the heap, the ready ones given slots, and at the generation's end
  // the waiting ones ended.
  void load(Ticker::time_point start);
  void takeDue(Ticker::time_point now);
  void startReady();
  void endWaiting();

  std::vector<RunSpec> runs_;  // until run() has turned them into records
  bool keylog_;
  std::shared_ptr<Generation> gen_;
  std::shared_ptr<RunShared> shared_;
  std::shared_ptr<deliver::Router> router_;
  std::shared_ptr<ErrorList> errs_;
  std::unique_ptr<Queue> q_;
};

}  // namespace ostrell::exec
