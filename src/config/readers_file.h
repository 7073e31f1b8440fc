#pragma once
// Reading the agent's own configuration files: the agent configuration and
// the check definitions. Only regular files are read, and only up to a
// size no real configuration reaches, so a FIFO, a device or a runaway file
// placed in the check folder can neither hang nor exhaust the agent.
// Definitions are also refused when someone other than root or the agent's
// own user could change them: the agent runs their programs, as root.

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "base/error.h"

namespace ostrell::config {

inline constexpr size_t kMaxConfigFileSize = size_t{1} << 20;  // 1 MiB

struct ConfigFile {
  std::string content;
  struct stat st {};  // of the file read, links followed
};

enum class Trust {
  Any,         // the agent configuration: read whoever owns it
  AgentsOnly,  // a definition: owned by root or the agent's user, writable by nobody else
};

// Reads `path` (links followed). Errors name the path and the reason: not a
// regular file (and what it is instead), larger than kMaxConfigFileSize, or,
// with Trust::AgentsOnly, owned or writable by another user.
Result<ConfigFile> readConfigFile(const std::string& path, Trust trust);

// Whether a check folder lets users other than its owner add or replace
// definitions (writable by group or others); the text says so, naming the
// folder and its mode.
Result<> checkFolderTrusted(const std::string& dir, const struct stat& st);

}  // namespace ostrell::config
