/*
 * Runs the built agent as a child process in a mount namespace of its own, with /run/systemd and
 * /var/log replaced, so that tests can watch it from outside. The constructor builds a shell
 * script, an argument list and an environment, and spawns them; tests then poll the log file, the
 * notify socket and /proc. The process ID and the exit status are shared by signalling, waiting
 * and the destructor: a negative status means the child has not been reaped yet. The temporary
 * directory has to outlive the agent, whose log and output are read from it.
 */
#include "agent.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/cstrings.h"
#include "test_paths.h"

extern char** environ;

namespace ostrell::e2e {

using namespace std::chrono_literals;

namespace {
// A file that can't be opened reads as empty, which lets tests poll for a log the agent has yet to
// create.
std::string slurp(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
}  // namespace

TempDir::TempDir() {
  // mkdtemp writes the final name over the X's, so this has to be a writable array. If it fails,
  // path_ stays empty and the destructor removes nothing.
  char tmpl[] = "/tmp/ostrell-e2e-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  path_ = tmpl;
  ::chmod(path_.c_str(), 0755);  // checks run as nobody must reach their scripts
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& content, int mode) const {
  std::string p = file(name);
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  // The temporary stream closes at the end of this statement, so the content is on file before the
  // mode changes and before a script is run.
  std::ofstream(p, std::ios::trunc) << content;
  ::chmod(p.c_str(), static_cast<mode_t>(mode));
}

// The condition is tried before the clock is looked at, so even a limit of zero gives it one try.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The name must be a whole field with a semicolon on both sides: "disk" matches ";disk;" but not
// ";disk2;".
std::vector<std::string> linesNaming(const std::vector<std::string>& lines, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.find(";" + name + ";") != std::string::npos) out.push_back(l);
  return out;
}

Agent::Agent(const TempDir& dir, Options opts) {
  logDir_ = dir.file("varlog");
  outFile_ = dir.file("agent.out");
  std::filesystem::create_directories(logDir_);
  // With set -e a failed mount ends the shell before the exec, so the agent doesn't start with the
  // machine's own /var/log.
  std::string script = "set -e; ";
  if (opts.privateRun) script += "mount -t tmpfs -o mode=0755 tmpfs /run; mkdir /run/systemd; ";
  script +=
      "mount -t tmpfs tmpfs /run/systemd 2>/dev/null || { mkdir -p /run/systemd && mount -t tmpfs tmpfs "
      "/run/systemd; }; ";
  // This directory is what sd_booted() looks for to tell whether systemd runs the machine.
  if (opts.systemd) script += "mkdir /run/systemd/system; ";
  // $1 is logDir_, as the "sh" before it in the arguments fills $0; after the shift, "$@" is the
  // agent's command alone.
  script += "mount --bind \"$1\" /var/log; shift; ";
  // The shell's PID is the agent's once it execs.
  if (opts.watchdogPid == "self") script += "export WATCHDOG_PID=$$; ";
  // unshare without --fork also execs in place, so pid_ stays the same from unshare through the
  // shell to the agent, and signals and waitpid reach the agent itself.
  script += "exec \"$@\"";
  std::vector<std::string> args{
      "/usr/bin/unshare", "--mount", "--propagation",  "private", "/bin/sh", "-c", script, "sh", logDir_,
      OSTRELL_BINARY,     "-d",      "-c=" + opts.conf};
  std::vector<char*> argv = ostrell::testing::cStrings(args);
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    // Variables the test runner inherited from its own service manager are dropped, so the agent
    // sees only those the options set below.
    if (v.starts_with("NOTIFY_SOCKET=") || v.starts_with("WATCHDOG_") || v.starts_with("OSTRELL_")) continue;
    envs.emplace_back(v);
  }
  if (!opts.notifySocket.empty()) envs.push_back("NOTIFY_SOCKET=" + opts.notifySocket);
  if (!opts.watchdogUsec.empty()) envs.push_back("WATCHDOG_USEC=" + opts.watchdogUsec);
  if (!opts.watchdogPid.empty() && opts.watchdogPid != "self") envs.push_back("WATCHDOG_PID=" + opts.watchdogPid);
  std::vector<char*> envp = ostrell::testing::cStrings(envs);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Standard error copies descriptor 1, so this must come after the open above; both streams then
  // append to one file in order.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // The agent must start with default signal handling whatever the test runner set.
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setsigdefault(&at, &all);
  // Without these flags posix_spawn ignores the mask and the default set given above.
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = ::posix_spawn(&pid_, args[0].c_str(), &fa, &at, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  // posix_spawn returns the error number itself instead of setting errno. With pid_ at -1, signal,
  // wait and the destructor leave processes alone.
  if (rc != 0) {
    ADD_FAILURE() << "spawn " << args[0] << ": " << std::strerror(rc);
    pid_ = -1;
  }
}

Agent::~Agent() {
  // Once the child is reaped its process ID may belong to another process, so only an unreaped one
  // is killed.
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (::testing::Test::HasFailure()) std::cerr << "agent output:\n" << output() << "\nagent log:\n" << log();
}

void Agent::signal(int sig) const {
  if (pid_ > 0 && status_ < 0) ::kill(pid_, sig);
}

// Gives the exit status, or a negative value if the agent still runs at the limit. The status is
// kept, since a child can be reaped only once.
int Agent::wait(std::chrono::milliseconds limit) {
  if (status_ >= 0) return status_;
  if (pid_ <= 0) return -1;
  eventually(
      [&] {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
        // A death by signal is told as a shell would: exit code 3 gives 3, SIGKILL gives 128 + 9 =
        // 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
      },
      limit);
  return status_;
}

std::string Agent::log() const { return slurp(logDir_ + "/Ostrell/Ostrell.log"); }
std::string Agent::output() const { return slurp(outFile_); }

size_t Agent::count(const std::string& needle) const {
  std::string l = log();
  size_t n = 0;
  for (size_t p = l.find(needle); p != std::string::npos; p = l.find(needle, p + needle.size())) ++n;
  return n;
}

// The whole log is counted again at each try, earlier matches included; to wait for a new one, ask
// for one more than the count so far.
bool Agent::waitFor(const std::string& needle, size_t n, std::chrono::milliseconds limit) const {
  return eventually([&] { return count(needle) >= n; }, limit);
}

NotifySocket::NotifySocket(const std::string& path) : path_(path) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The struct starts zeroed and one byte is held back, so the path stays terminated.
  std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0)
    ADD_FAILURE() << "bind " << path << ": " << std::strerror(errno);
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
}

// Returns all messages since the socket was made, not just the new ones. The socket doesn't block,
// so an empty queue ends the loop.
std::vector<std::string> NotifySocket::read() {
  char buf[512];
  for (int i = 0; i < 1000; ++i) {
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n < 0) break;
    got_.emplace_back(buf, static_cast<size_t>(n));
  }
  return got_;
}

std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  // The kernel lists children per thread; this reads the main thread's, so those started by other
  // threads don't show. A process that is gone gives an empty list.
  std::string s = slurp("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::istringstream in(s);
  for (pid_t c; in >> c;) out.push_back(c);
  return out;
}

// Returns -1 when the directory can't be read, such as for a process that has ended, so that isn't
// mistaken for zero open files.
int openFds(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return ec ? -1 : n;
}

}  // namespace ostrell::e2e
