/*
 * Starts a D-Bus daemon and then a scripted manager connected to it, both with files in one
 * temporary directory. The constructor goes step by step: it writes the files, spawns each process
 * with its output on a pipe, and waits for one line from it before going on. The first step that
 * fails leaves its reason in error_ and ends the constructor, and the destructor cleans up
 * whatever had been started by then.
 */
#include "dbus_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "test_paths.h"

extern char** environ;

namespace ostrell::testing {

namespace {

// Starts argv with standard output on a pipe; the read end goes to *out.
pid_t spawnPiped(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv, int* out,
                 const std::string& errFile) {
  int p[2];
  // Close-on-exec keeps both pipe ends out of the child, except for the copy that dup2 puts on
  // descriptor 1, which does not inherit the flag.
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  for (const auto& e : extraEnv) envs.push_back(e);
  // The pointers are taken only now that `envs` is complete, because a growing vector may move its
  // strings.
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  if (pid < 0) {
    ::close(p[0]);
    return -1;
  }
  *out = p[0];
  return pid;
}

// The first line the child prints, waiting at most ten seconds.
std::string readLine(int fd) {
  // Takes over `fd` and closes it before returning, so the caller must not use it again.
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fd, POLLIN, 0};
    // Waking every 200 ms without data lets the loop look at the deadline again.
    if (::poll(&pfd, 1, 200) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Without a newline, find gives npos and substr returns all that came, which is empty if the
  // child printed nothing.
  return got.substr(0, got.find('\n'));
}

}  // namespace

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

int waitChild(pid_t pid, int seconds) {
  // Each round sleeps 20 ms, so 50 rounds make a second: 5 seconds become 250 rounds.
  const int rounds = seconds * 50;
  for (int i = 0; i < rounds; ++i) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return st;
    // No such child to wait for, for example because it was already reaped.
    if (r < 0) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return -1;
}

void endChild(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  waitChild(pid, 5);
}

FakeSystemdBus::FakeSystemdBus(const std::string& stateJson) {
  char tmpl[] = "/tmp/ostrell-bus-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  {
    // The inner block closes both files, which flushes them before the processes started below
    // read them.
    std::ofstream conf(dir_ + "/bus.conf");
    conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n  <type>session</type>\n  <listen>unix:path="
         << dir_
         << "/bus</listen>\n  <auth>EXTERNAL</auth>\n"
            "  <policy context=\"default\">\n    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
            "    <allow send_destination=\"*\"/>\n    <allow receive_sender=\"*\"/>\n  </policy>\n"
            "</busconfig>\n";
    std::ofstream st(dir_ + "/state.json");
    st << stateJson;
  }
  int fd = -1;
  daemon_ = spawnPiped({"/usr/bin/dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork", "--print-address=1"},
                       {}, &fd, dir_ + "/dbus-daemon.log");
  if (daemon_ < 0) {
    error_ = "cannot start dbus-daemon";
    return;
  }
  // The address itself is not used, since the configuration fixes it. The line only shows that the
  // daemon is up, which the manager needs to connect.
  if (readLine(fd).empty()) {
    error_ = "dbus-daemon printed no address";
    return;
  }
  manager_ = spawnPiped({"/usr/bin/python3", std::string(OSTRELL_SOURCE_DIR) + "/tests/support/fake_systemd.py",
                         dir_ + "/state.json", recordPath()},
                        {"DBUS_SYSTEM_BUS_ADDRESS=" + address()}, &fd, dir_ + "/fake_systemd.log");
  if (manager_ < 0) {
    error_ = "cannot start fake_systemd.py";
    return;
  }
  if (readLine(fd) != "READY") error_ = "fake_systemd.py did not get ready; see " + dir_ + "/fake_systemd.log";
}

FakeSystemdBus::~FakeSystemdBus() {
  // The manager goes first, while its bus still runs. A PID still at -1 is skipped by endChild.
  endChild(manager_);
  endChild(daemon_);
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::vector<std::string> FakeSystemdBus::calls() const { return readLines(recordPath()); }

}  // namespace ostrell::testing
