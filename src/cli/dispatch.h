#pragma once
// Start-up after the systemd probe: parse, build the version record, then
// do exactly one thing (print a version text, uninstall, install, run an
// operator's tool, or run the agent) and turn the outcome into the process's exit status.

#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/options.h"
#include "log/logger.h"

namespace ostrell::cli {

// The layers start-up hands over to; main wires in the real ones.
struct Actions {
  std::function<Result<>()> install;
  std::function<Result<>()> uninstall;
  std::function<Result<std::unique_ptr<log::Logger>>(bool debug)> getLog;
  // Builds the configuration and runs the agent until it is told to stop.
  std::function<Result<>(const Args& args, log::Logger& log)> runAgent;
  // The operators' tools (-t, --run): each reports on `out` and `err` and
  // returns the exit status.
  std::function<int(const Args& args, std::ostream& out, std::ostream& err)> testConfig;
  std::function<int(const Args& args, std::ostream& out, std::ostream& err)> runOnce;
  std::function<int(const Args& args, std::ostream& out, std::ostream& err)> status;
  std::function<int(const Args& args, std::ostream& out, std::ostream& err)> exportObjects;
};

// Returns the exit status. A fatal error is written to `err` as one line:
// the local date and time, a blank and the error text.
int dispatch(std::string_view prog, std::span<const std::string> args, const EnvLookup& env, const Actions& act,
             std::ostream& out, std::ostream& err);

// "2024/03/05 14:07:09 <text>\n"
std::string fatalLine(const Error& e);

}  // namespace ostrell::cli
