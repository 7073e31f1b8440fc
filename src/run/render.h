#pragma once
// Turns a check definition into a process description. Nothing here goes
// through a shell: every argument record is one argv element.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/check_config.h"
#include "process/process_desc.h"
#include "run/credentials.h"

namespace ostrell::exec {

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
// buffers are the run's own (process/spawn.h), fresh for every run.
ProcessDesc Cmd(const config::CheckConfig& c, const std::optional<Credentials>& runAs);

}  // namespace ostrell::exec
