#pragma once
// File-system helpers shared by every layer. Paths are canonicalised
// lexically: "~" and "~user" become home directories, the result is made
// absolute against the working directory and cleaned; links are not resolved.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace ostrell::paths {

// The components of `p` in order, without the empty ones and ".": the steps
// a walk from the start of `p` takes ("..", too, is a step).
std::vector<std::string_view> components(std::string_view p);
// Lexical clean: collapses "//", "." and ".." (".." at the root stays at the root).
std::string clean(std::string_view p);
std::string join(std::string_view dir, std::string_view name);
// Parent directory, lexically ("/a/b" -> "/a", "/a" -> "/", "a" -> ".").
std::string dir(std::string_view p);
// Home directory of the current user ($HOME first, then the user database) or of `user`.
Result<std::string> homeDir(std::string_view user = {});
// Tilde expansion, made absolute and cleaned. Errors name the unknown user.
Result<std::string> canonicalise(std::string_view p);
// Whether the path exists, links followed. Only "does not exist" is false;
// any other status error is an error.
Result<bool> exists(const std::string& p);
bool isDirectory(const std::string& p);  // links followed
// Creates the directory and missing parents with `mode`; existing directories are fine.
Result<> mkdirAll(const std::string& p, mode_t mode);
Result<std::string> readFile(const std::string& p);
// Creates (with `mode`) or truncates and replaces the content of the file.
Result<> writeFile(const std::string& p, std::string_view content, mode_t mode);

// Errors of the checks below that mean "refused, whoever may change it is
// not trusted" rather than "cannot be opened".
inline constexpr std::string_view kUntrustedTag = "untrusted";

// Whether what `st` describes is owned by root or the agent's own user and
// writable by no one else, as a file the agent acts on as root must be.
// `why` ends the refusal: "since its owner ..." / "since they ...".
Result<> checkOwnerAndMode(const std::string& path, const struct stat& st, std::string_view why);

// Opens a directory the agent keeps its own files in, refusing a link, a
// directory owned by anyone but root or the agent's user, and one that group
// or others may write (they could replace what is in it). The whole path is
// judged so, as OpenSSH's StrictModes judges a home: every folder from / down
// must be root's or the agent's user's and writable by no one else, since
// whoever may write one could swap what follows it; a root-owned folder with
// the sticky bit (/tmp) may be crossed but is never trusted as the last. A
// link on the way is followed only when root or the agent's user owns it.
// The refusal names the first folder that fails and its owner. The folders
// are opened one below the other, so the one returned is the one judged.
// `why` ends the refusal: "since ...".
Result<UniqueFd> openOwnDir(const std::string& dir, std::string_view why);
// Opens (with O_CREAT, creates with `mode`) the regular file `name` in the
// directory held by `dirFd` (whose path is `dir`, for the texts), never
// through a link, refusing one owned by anyone but root or the agent's user
// or writable by group or others.
// `flags` are open(2)'s access flags; O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC
// are always added.
Result<UniqueFd> openOwnFile(int dirFd, const std::string& dir, std::string_view name, int flags, mode_t mode,
                             std::string_view why);

}  // namespace ostrell::paths
