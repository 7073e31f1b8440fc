#pragma once
// One run of a check, from its rendered command to the end of its NSCA-NG
// session: the road every runner tick takes (schedule/runner.cpp), and what
// `ostrell --run` does once. It logs as the runner does and records what
// happened for a caller that wants to show it.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "config/check_config.h"
#include "deliver/delivery.h"
#include "log/logger.h"
#include "process/cgroup_tree.h"
#include "run/credentials.h"
#include "run/render.h"
#include "run/report.h"

namespace ostrell::exec {

// The most of a run's standard error that one warning carries: a plugin
// failing every few seconds would otherwise fill the journal with up to the
// whole capture (4 MiB) per run. The rest is counted, not logged.
inline constexpr size_t kMaxStderrLogged = 4096;

// What one run did.
struct OneRun {
  int64_t returnCode = -1;  // -1: no exit status
  bool acceptable = false;  // a result is reported for this exit code
  uint8_t state = 0;        // the service or host state of the result
  std::chrono::nanoseconds runTime{};
  std::string line;       // the result line as sent (or, without sending, as it would be); empty when none
  bool timedOut = false;  // the check's timeout ended the run
  size_t dropped = 0;     // bytes of output cut off so that `line` fits MaxCommandSize
  bool started = false;   // the program started (it may still have failed)
  // In a cgroup of its own: the processes its timeout ended, those it left
  // behind that were ended after it, whether the memory limit killed it.
  size_t timeoutEnded = 0;
  size_t leftoversEnded = 0;
  bool memoryKilled = false;
  // What became of the result line; none when none was handed over (an
  // exit code the check does not accept, or not sending).
  std::optional<deliver::Delivery> delivery;
};

// The process description of the check, with the runner's debug lines.
ProcessDesc renderRun(const config::CheckConfig& c, const std::optional<Credentials>& runAs, log::Logger& log);

// Runs the described program, judges its exit code and, when the outcome is
// acceptable and `send` is set, reports it through `router` (run/report.h;
// null: on a session of its own, without a spool). Returns the first
// failure on that road (none after a clean report, or after an acceptable
// run when `send` is off). With a spool, a result whose session fails is
// queued, and one queued behind earlier results counts as reported. With
// `cgroups` the check runs in its cgroup there, with its limits written.
asio::awaitable<Result<>> runAndReport(const config::CheckConfig& c, const ProcessDesc& d, bool keylog,
                                       log::Logger& log, bool send, OneRun& rec, deliver::Router* router = nullptr,
                                       const CgroupTree* cgroups = nullptr);

// The limits of `c`'s cgroup as its files take them.
CgroupLimits cgroupLimits(const config::CheckConfig& c);

// Reports `output` with the state in `rec` as `c`'s result, as a run's
// report goes; the agent's own health result takes this road.
asio::awaitable<Result<>> reportResult(const config::CheckConfig& c, const std::string& output, bool keylog,
                                       log::Logger& log, OneRun& rec, deliver::Router* router);

}  // namespace ostrell::exec
