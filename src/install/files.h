#pragma once
// Writing the installed files. Replacement is atomic: the new content is
// written beside the target under a temporary name and renamed over it, so
// a running executable never sees a half-written file and an interrupted
// install leaves either the old or the new file.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrell::install {

// Replaces (or creates) `target` with `content`, owned by 0:0. An existing
// target keeps its permission bits; a new one gets `newMode`.
Result<> replaceFile(const std::string& target, std::string_view content, mode_t newMode);

// Restores SELinux labels of /usr/local/bin and /etc/systemd/system with
// restorecon when it is on the search path; without it, does nothing.
// `dir` names the directory just written; both are relabelled regardless.
Result<> relabel(const std::string& dir);

// The running program's file (/proc/self/exe).
Result<std::string> selfExe();

}  // namespace ostrell::install
