/*
 * Reads, signals and kills the processes of a cgroup through its interface files, each opened
 * relative to the directory descriptor. Process lists and counters are read afresh on every call,
 * since they change while the agent works. killCgroup builds on the rest: it lists the processes
 * for the tally, then tries the kernel's own kill or falls back to freezing and signalling in
 * rounds. The caller owns the descriptor and the tally, which can gather several calls.
 */
#include "process/cgroup_ops.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <string>

#include "base/unique_fd.h"

namespace ostrell::exec {

namespace {

constexpr size_t kMaxSmallFile = 64 * 1024;
// SIGKILL to each, looked at again this often at most, where cgroup.kill is
// missing: a fork loop that outruns every round is ended by its pids limit
// or by the next run's kill.
constexpr int kKillRounds = 50;

UniqueFd openIn(int dir, const char* file, int flags) {
  int fd;
  do {
    fd = ::openat(dir, file, flags | O_CLOEXEC | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

// The limit is checked before each read, so the text can exceed it by up to 8191 bytes; what lies
// beyond is left unread without an error.
std::optional<std::string> readAll(int dir, const char* file, size_t limit) {
  UniqueFd fd = openIn(dir, file, O_RDONLY);
  if (!fd.valid()) return std::nullopt;
  std::string text;
  char buf[8192];
  while (text.size() < limit) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

std::optional<std::string> readCgroupFile(int dir, const char* file) { return readAll(dir, file, kMaxSmallFile); }

std::vector<pid_t> cgroupProcs(int dir) {
  std::vector<pid_t> out;
  // Eight bytes a line covers every PID up to the kernel's largest.
  auto text = readAll(dir, "cgroup.procs", kMaxCgroupProcs * 8);
  if (!text) return out;
  std::string_view s = *text;
  while (!s.empty() && out.size() < kMaxCgroupProcs) {
    size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    pid_t pid = 0;
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
    // The whole line must be a number above 0. This matters to the callers: kill() takes 0 as the
    // caller's own process group and negative values as other groups or everything.
    if (ec == std::errc() && p == line.data() + line.size() && pid > 0) out.push_back(pid);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

void signalCgroup(int dir, int sig, EndedTally& tally) {
  for (pid_t pid : cgroupProcs(dir)) {
    // A process that is gone by now makes kill() fail and is not counted.
    if (::kill(pid, sig) == 0 && tally.ids.size() < kMaxCgroupProcs) tally.ids.insert(pid);
  }
}

void killCgroup(int dir, EndedTally& tally, bool removing) {
  // The IDs are noted before the kill, because afterwards the list may already be empty.
  for (pid_t pid : cgroupProcs(dir))
    if (tally.ids.size() < kMaxCgroupProcs) tally.ids.insert(pid);
  // When this write fails, as on a kernel without the file, control falls through to the rounds
  // below.
  if (removing && writeCgroupFile(dir, "cgroup.kill", "1")) return;
  // A frozen process still dies of SIGKILL; it can no longer fork.
  const bool frozen = static_cast<bool>(writeCgroupFile(dir, "cgroup.freeze", "1"));
  for (int round = 0; round < kKillRounds; ++round) {
    // The list is read anew each round to catch children forked since the last; a process still
    // dying may show up again, which the set absorbs.
    auto procs = cgroupProcs(dir);
    if (procs.empty()) break;
    for (pid_t pid : procs) {
      ::kill(pid, SIGKILL);
      if (tally.ids.size() < kMaxCgroupProcs) tally.ids.insert(pid);
    }
  }
  // Comes after the loop however it ended, since a cgroup left frozen could not run its next
  // check.
  if (frozen) (void)writeCgroupFile(dir, "cgroup.freeze", "0");
}

bool cgroupPopulated(int dir) {
  auto n = cgroupCounter(dir, "cgroup.events", "populated");
  return n && *n != 0;
}

std::optional<uint64_t> cgroupCounter(int dir, const char* file, std::string_view key) {
  auto text = readAll(dir, file, kMaxSmallFile);
  if (!text) return std::nullopt;
  std::string_view s = *text;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    // The blank must follow the key directly, so "oom" does not match "oom_kill 3". The size test
    // comes first and keeps the index within the line.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ' ') {
      std::string_view num = line.substr(key.size() + 1);
      uint64_t v = 0;
      auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
      if (ec == std::errc()) return v;
      // A key whose value does not start with a number, such as "max", counts as missing; the
      // search does not go on.
      return std::nullopt;
    }
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

Result<> writeCgroupFile(int dir, const char* file, std::string_view value) {
  UniqueFd fd = openIn(dir, file, O_WRONLY);
  if (!fd.valid()) return fail(errnoError("open", file, errno));
  ssize_t n;
  do {
    n = ::write(fd.get(), value.data(), value.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(errnoError("write", file, errno));
  // An interface file takes each write as a complete value, so a short write is reported as EIO
  // and the remainder is not sent separately.
  if (static_cast<size_t>(n) != value.size()) return fail(errnoError("write", file, EIO));
  return {};
}

}  // namespace ostrell::exec
