#pragma once
// Turns a check definition into a process description. Nothing here goes
// through a shell: every argument record is one argv element.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/check_config.h"

namespace ostrell::exec {

struct Credentials {
  uint32_t uid = 0;
  uint32_t gid = 0;
};

struct ProcessDesc {
  std::string path;                    // resolved program path (the Executable text when lookup failed)
  std::optional<Error> lookupErr;      // the PATH lookup failure, reported when starting
  std::vector<std::string> argv;       // argv[0] is the Executable text as written
  std::vector<std::string> env;        // explicit; never inherited implicitly
  std::optional<std::string> workDir;  // absent: the agent's working directory
  std::optional<Credentials> creds;    // only when Username is set and amRoot
};

std::string shellQuote(std::string_view word);
std::string argString(const std::optional<config::Argument>& a);  // `string` of Argument; empty when absent
std::string envString(const config::Env& e);                       // `String` of Env
std::vector<std::string> escapedSysEnvVars();
std::vector<std::string> GetEnv(const config::CheckConfig& c);
std::string String(const config::CheckConfig& c);  // display form
// Also replaces the check's capture buffers with fresh empty ones.
ProcessDesc Cmd(config::CheckConfig& c);
// The one-line log form: resolved path, then argv[1..] each after a blank.
std::string describe(const ProcessDesc& d);

}  // namespace ostrell::exec
