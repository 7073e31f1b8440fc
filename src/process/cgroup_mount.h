#pragma once
// Where the cgroup v2 hierarchy is mounted and where in it a process sits,
// read from /proc. Plain text in, plain text out: the parsers take the
// files' text so that tests can feed them theirs.

#include <optional>
#include <string>
#include <string_view>

namespace ostrell::exec {

// The mount point of the first cgroup2 file system in a /proc/self/mountinfo
// text that shows the hierarchy's root (a bind mount of a subtree is not
// the hierarchy). Octal escapes in the path (\040) are decoded.
std::optional<std::string> cgroup2MountIn(std::string_view mountinfo);

// The v2 path of a process in its /proc/PID/cgroup text (the "0::" line),
// starting with '/'. None without such a line.
std::optional<std::string> cgroup2PathIn(std::string_view procCgroup);

// The same, read from this process's own files. None when the files cannot
// be read or name no cgroup v2 hierarchy.
std::optional<std::string> cgroup2Mount();
std::optional<std::string> ownCgroup2Path();

}  // namespace ostrell::exec
