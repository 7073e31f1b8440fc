#pragma once
// Turns a check definition into a process description. Nothing here goes
// through a shell: every argument record is one argv element.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/check_config.h"
#include "exec/credentials.h"

namespace ostrell::exec {

struct ProcessDesc {
  std::string path;                    // resolved program path (the Executable text when lookup failed)
  std::optional<Error> startErr;       // found while rendering (PATH lookup, NUL); reported as the start's error
  std::vector<std::string> argv;       // argv[0] is the Executable text as written
  std::vector<std::string> env;        // explicit; never inherited implicitly
  std::optional<std::string> workDir;  // absent: the agent's working directory
  std::optional<Credentials> creds;    // the runner's runAsFor(), when it gives any
};

std::string shellQuote(std::string_view word);
std::string argString(const std::optional<config::Argument>& a);  // `string` of Argument; empty when absent
std::string envString(const config::Env& e);                      // `String` of Env
// The agent's environment, each value shell-quoted, without the variables
// systemd sets for the agent alone (NOTIFY_SOCKET, WATCHDOG_PID,
// WATCHDOG_USEC, LISTEN_FDS, LISTEN_PID, LISTEN_FDNAMES). A definition's
// own Environ may still set any of them.
std::vector<std::string> escapedSysEnvVars();
std::vector<std::string> GetEnv(const config::CheckConfig& c);
std::string String(const config::CheckConfig& c);  // display form
// The process description; `runAs` comes from runAsFor(). The capture
// buffers are the run's own (exec/spawn.h), fresh for every run.
ProcessDesc Cmd(const config::CheckConfig& c, const std::optional<Credentials>& runAs);
// The one-line log form: resolved path, then argv[1..] each after a blank.
std::string describe(const ProcessDesc& d);

}  // namespace ostrell::exec
