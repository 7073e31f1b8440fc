/*
 * Runs one child process for a test and gives two helpers, one to read a file such as its output
 * and one to poll for a condition. The child's PID in pid_ is the shared state, and -1 there means
 * nothing is left to signal or reap. start sets it, while running and stop reset it once waitpid
 * has collected the child.
 */
#include "core_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/cstrings.h"

extern char** environ;

namespace ostrell::testing {

bool CoreProcess::start(const std::vector<std::string>& args, const std::string& outFile) {
  std::vector<std::string> words = args;
  std::vector<char*> argv = cStrings(words);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // File actions run in the order they were added, so descriptor 1 is already the output file when
  // it is copied to 2.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  const int rc = ::posix_spawn(&pid_, args[0].c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number instead of setting errno, so rc is what strerror needs.
  if (rc != 0) {
    ADD_FAILURE() << "spawn " << args[0] << ": " << std::strerror(rc);
    pid_ = -1;
    return false;
  }
  return true;
}

bool CoreProcess::running() {
  if (pid_ <= 0) return false;
  // This also reaps an ended child. Its number may then be reused by the system, so pid_ must be
  // cleared before a later stop could signal it.
  if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void CoreProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Bounded: 200 tries of 50 ms.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string readWhole(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Tested before the deadline, so `ready` is asked at least once even with a limit of zero.
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace ostrell::testing
