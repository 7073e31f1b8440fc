#pragma once
// The check runner: one coroutine per check on the agent's loop. It waits for
// its ticker or a reload/stop signal, runs the check's program, judges the
// exit code, and reports an acceptable result over a fresh NSCA-NG session.
// It ends on the first reload or stop signal it sees while waiting and returns
// the error of its most recent failed run (none after a clean report).

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/check_config.h"
#include "config/config.h"

namespace ostrell::exec {

// Whether an exit code is acceptable for a check, and whether that clears the
// run's error. -1 stands for "no exit status" (a signal or a failed start).
struct Judgement {
  bool ok = false;
  bool clearErr = false;
};
Judgement judge(int64_t returnCode, const std::optional<std::vector<int64_t>>& acceptable, std::string_view checkType);

// Go's source-like form of a []string: []string{"a", "b"}; []string(nil) when empty.
std::string goStringSlice(const std::vector<std::string>& v);
// Go's double-quoted form of a string.
std::string goQuote(std::string_view s);

class Runner {
 public:
  // `check` must have been set up and belong to a Config with a logger and checkHolds.
  Runner(std::shared_ptr<config::CheckConfig> check, asio::any_io_executor ex);
  // Runs until a reload/stop signal reaches the runner while it waits, or abandon().
  // Loop thread only.
  asio::awaitable<MaybeError> run();
  // Ends the runner at its next wait, without a log line; used by the
  // supervisor for runners that outlive the agent's stop. Loop thread only.
  void abandon();
  bool finished() const { return state_->finished; }

 private:
  struct State {
    explicit State(asio::any_io_executor ex) : wake(ex) {}
    asio::steady_timer wake;  // the waiting runner sleeps on it; signals cancel it
    int sig = 0;              // a reload/stop signal held for the runner
    bool abandoned = false;
    bool finished = false;
  };
  std::shared_ptr<config::CheckConfig> check_;
  std::shared_ptr<State> state_;
};

// Runs one check until a reload or stop signal: `Run` of CheckConfig.
asio::awaitable<MaybeError> runCheck(std::shared_ptr<config::CheckConfig> check);

}  // namespace ostrell::exec
