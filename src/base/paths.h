#pragma once
// File-system helpers shared by every layer. Paths are canonicalised
// lexically: "~" and "~user" become home directories, the result is made
// absolute against the working directory and cleaned; links are not resolved.

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace ostrell::paths {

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
bool isDirectory(const std::string& p);       // links followed
// Creates the directory and missing parents with `mode`; existing directories are fine.
MaybeError mkdirAll(const std::string& p, mode_t mode);
Result<std::string> readFile(const std::string& p);
// Creates (with `mode`) or truncates and replaces the content of the file.
MaybeError writeFile(const std::string& p, std::string_view content, mode_t mode);

}  // namespace ostrell::paths
