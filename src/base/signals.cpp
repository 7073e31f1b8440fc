/*
 * Gives signals the words used in logs and keeps one process-wide answer to whether systemd runs
 * the system, probed on first need or by an explicit record.
 */
#include "base/signals.h"

#include <sys/stat.h>

#include <atomic>

namespace ostrell {

std::string_view sigName(int s) {
  switch (s) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGTERM:
      return "terminated";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGUSR2:
      return "user defined signal 2";
    default:
      return "signal";
  }
}

namespace {
// -1 until the first probe, then 0 or 1.
std::atomic<int> systemdState{-1};

bool probeSystemd() {
  struct stat st {};
  // lstat does not follow links, so a link at this path counts as no.
  return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

void recordIsSystemd() { systemdState = probeSystemd() ? 1 : 0; }

bool isSystemd() {
  if (systemdState.load() < 0) recordIsSystemd();
  return systemdState.load() == 1;
}

}  // namespace ostrell
