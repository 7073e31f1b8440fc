/*
 * Starts a program with posix_spawn, polls until it ends or its limit passes, and reads both
 * outputs back from files in a temporary directory. Since files take the output instead of pipes,
 * the child cannot block on a full pipe that nobody drains. The directory is removed on return, so
 * the outputs are copied into the outcome first.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/cstrings.h"
#include "support/temp_dir.h"

extern char** environ;

namespace ostrell::testing {

namespace {
std::string slurp(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

ProgramOutcome runProgram(const ProgramRun& run) {
  ProgramOutcome o;
  TempDir tmp("ostrell-run");
  if (tmp.path().empty() || run.argv.empty()) return o;
  const std::string outPath = tmp.sub("out"), errPath = tmp.sub("err");

  std::vector<std::string> argStore = run.argv, envStore = run.env;
  std::vector<char*> argv = cStrings(argStore);
  std::vector<char*> envp = cStrings(envStore);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!run.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, run.cwd.c_str());
  pid_t pid = -1;
  // posix_spawn does not search PATH, and it returns the error number instead of setting errno,
  // hence strerror(rc) below.
  const int rc =
      posix_spawn(&pid, argStore[0].c_str(), &fa, nullptr, argv.data(), run.env.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << run.argv[0] << ": " << std::strerror(rc);
    return o;
  }
  const auto deadline = std::chrono::steady_clock::now() + run.limit;
  int st = 0;
  // WNOHANG gives 0 while the child still runs, which lets the loop check the deadline about every
  // 5 ms.
  while (::waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << run.argv[0] << " did not end within " << run.limit.count() << "s; killed";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Exit status 3 stays 3; a child ended by SIGKILL (9) gives 137.
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  o.out = slurp(outPath);
  o.err = slurp(errPath);
  return o;
}

}  // namespace ostrell::testing
