/*
 * Signals a process group through a negative PID, and looks for surviving members by scanning
 * /proc stat lines until the first live match other than the leader.
 */
#include "process/spawn_group.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace ostrell::exec {

void signalGroup(pid_t pgid, int sig) {
  // kill() with -1 would reach every process the agent may signal, and with 0 the agent's own
  // group, so IDs of 1 and below are ignored.
  if (pgid > 1) ::kill(-pgid, sig);
}

namespace {

// State and process group from /proc/<pid>/stat: "pid (comm) S ppid pgrp ...".
// The command name may hold blanks and parentheses, so parsing starts after
// the last ')'.
bool readStat(const char* pidText, char& state, pid_t& pgrp) {
  std::array<char, 64> path{};
  int n = std::snprintf(path.data(), path.size(), "/proc/%s/stat", pidText);
  if (n <= 0 || static_cast<size_t>(n) >= path.size()) return false;
  int fd = ::open(path.data(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<char, 512> buf{};
  ssize_t got = ::read(fd, buf.data(), buf.size() - 1);
  ::close(fd);
  if (got <= 0) return false;
  std::string_view s(buf.data(), static_cast<size_t>(got));
  size_t close = s.rfind(')');
  // In "7 (a b) S 1 7" the last ')' is at 6 and the state at 8; dropping "S " and "1 " then leaves
  // the group, 7.
  if (close == std::string_view::npos || close + 2 >= s.size()) return false;
  s.remove_prefix(close + 2);  // ") "
  state = s[0];
  // Skip the state and the parent's ID.
  for (int field = 0; field < 2; ++field) {
    size_t sp = s.find(' ');
    if (sp == std::string_view::npos) return false;
    s.remove_prefix(sp + 1);
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), pgrp);
  return ec == std::errc();
}

}  // namespace

bool groupHasOthers(pid_t pgid, pid_t leader) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (!found) {
    const dirent* e = ::readdir(proc);
    if (e == nullptr) break;
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    if (pid == leader) continue;
    char state = 0;
    pid_t pgrp = 0;
    // A process that exits during the scan makes readStat fail and counts as gone; zombies and
    // dead entries keep their group but run nothing.
    if (readStat(e->d_name, state, pgrp) && pgrp == pgid && state != 'Z' && state != 'X') found = true;
  }
  ::closedir(proc);
  return found;
}

}  // namespace ostrell::exec
