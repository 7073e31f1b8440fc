/*
 * Finds the cgroup v2 mount point and this process's path in the hierarchy by scanning two /proc
 * files. The public readers load the text whole and hand it to the parsers, which walk it line by
 * line and stop at the first match. A failed read and a text without a match both come out as
 * nullopt, so callers cannot tell them apart.
 */
#include "process/cgroup_mount.h"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "base/unique_fd.h"

namespace ostrell::exec {

namespace {

// Both files are small; a bound keeps a strange /proc from growing the agent.
constexpr size_t kMaxProcFile = 1 << 20;

// The bound is checked before each read, so the text can pass it by up to 4095 bytes; a longer
// file is cut, not refused. An error midway discards what was read.
std::optional<std::string> readProcFile(const char* path) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string text;
  char buf[4096];
  while (text.size() < kMaxProcFile) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// Runs of blanks give no empty words: "a  b" yields two. The words are views into the line and
// live only as long as its text.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    size_t sp = line.find(' ', i);
    if (sp == std::string_view::npos) sp = line.size();
    if (sp > i) out.push_back(line.substr(i, sp - i));
    i = sp + 1;
  }
  return out;
}

// mountinfo escapes blank, tab, line feed and backslash as \ooo.
std::string unescapeOctal(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash with fewer than three characters after it, or with a non-octal one among them,
    // is kept as it stands.
    if (s[i] == '\\' && i + 3 < s.size()) {
      auto oct = [](char c) { return c >= '0' && c <= '7'; };
      if (oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
        // For \040 this is 0 * 64 + 4 * 8 + 0 = 32, a blank.
        out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Calls fn for each line without its line feed until fn returns true. A last line that lacks a
// line feed is still visited.
template <class Fn>
void forLines(std::string_view text, Fn fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (fn(line)) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

std::optional<std::string> cgroup2MountIn(std::string_view mountinfo) {
  std::optional<std::string> found;
  forLines(mountinfo, [&](std::string_view line) {
    // ID parent major:minor root mountpoint options [optional...] - type source super
    auto w = words(line);
    size_t dash = 0;
    // The search starts after the six fixed fields, so a "-" among them is not taken for the
    // separator.
    for (size_t i = 6; i < w.size(); ++i)
      if (w[i] == "-") {
        dash = i;
        break;
      }
    // A separator found at index 6 or later also guarantees that w[3] and w[4] exist.
    if (dash == 0 || dash + 1 >= w.size() || w[dash + 1] != "cgroup2" || w[3] != "/") return false;
    found = unescapeOctal(w[4]);
    return true;
  });
  return found;
}

std::optional<std::string> cgroup2PathIn(std::string_view procCgroup) {
  std::optional<std::string> found;
  forLines(procCgroup, [&](std::string_view line) {
    if (!line.starts_with("0::/")) return false;
    // Skips "0::" but keeps the slash: "0::/a/b" gives "/a/b".
    found = std::string(line.substr(3));
    return true;
  });
  return found;
}

std::optional<std::string> cgroup2Mount() {
  auto text = readProcFile("/proc/self/mountinfo");
  if (!text) return std::nullopt;
  return cgroup2MountIn(*text);
}

std::optional<std::string> ownCgroup2Path() {
  auto text = readProcFile("/proc/self/cgroup");
  if (!text) return std::nullopt;
  return cgroup2PathIn(*text);
}

}  // namespace ostrell::exec
