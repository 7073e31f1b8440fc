#pragma once
// What a spawn needs to know: the program, its arguments and environment,
// where it runs and the user it runs as. Plain records, filled by the
// rendering of a check definition (run/render.h) or by a test.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace ostrell::exec {

// The user and group a check's process is switched to.
struct Credentials {
  uint32_t uid = 0;
  uint32_t gid = 0;
};

struct ProcessDesc {
  std::string path;                    // resolved program path (the Executable text when lookup failed)
  std::optional<Error> startErr;       // found while rendering (PATH lookup, NUL); reported as the start's error
  std::vector<std::string> argv;       // argv[0] is the Executable text as written
  std::vector<std::string> env;        // explicit; never inherited implicitly
  std::optional<std::string> workDir;  // absent: the agent's working directory
  std::optional<Credentials> creds;    // the user to switch to, when any
};

// The one-line log form: resolved path, then argv[1..] each after a blank.
std::string describe(const ProcessDesc& d);

}  // namespace ostrell::exec
