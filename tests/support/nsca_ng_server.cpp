/*
 * Runs a real nsca-ng server for a test and collects what it writes to its command file, by
 * default a FIFO in a temporary directory. start() prepares the directory, the FIFO and a drainer
 * thread, then calls launch() until the server accepts a connection. The drainer splits the FIFO's
 * bytes into lines under mu_, and lines(), commands() and waitForLines() read them from the test's
 * thread. stop() ends the server first, then the drainer, and only then closes the descriptors and
 * removes the directory.
 */
#include "nsca_ng_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

#include "support/cstrings.h"

extern char** environ;

namespace ostrell::testing {
namespace {

constexpr const char* serverBinary = "/usr/sbin/nsca-ng";

std::string randomPassword() {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  std::string s;
  // sizeof counts the terminating NUL, 63 in all, so the index runs from 0 to 61 over the 62
  // characters.
  for (int i = 0; i < 32; ++i) s += alphabet[rd() % (sizeof(alphabet) - 1)];
  return s;
}

// A port that was free a moment ago; the server may still lose a race for it,
// which launch() notices and retries.
uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  uint16_t port = 0;
  // sin_port is still 0, which makes the kernel choose a port; getsockname then tells which. If
  // either call fails, 0 is returned and launch() counts the attempt as failed.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

bool canConnect(const std::string& address, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Text that is no dotted IPv4 address, such as "localhost", falls back to 127.0.0.1.
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // Backslash goes before a quote or a backslash, so a"b becomes "a\"b" in the configuration.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string patternList(const std::vector<std::string>& pats) {
  std::string out = "{ ";
  for (size_t i = 0; i < pats.size(); ++i) out += (i ? ", " : "") + quoted(pats[i]);
  return out + " }";
}

}  // namespace

std::unique_ptr<NscaNgServer> NscaNgServer::start(Options opts) {
  if (opts.identities.empty()) {
    Identity any;
    any.name = "*";
    opts.identities.push_back(std::move(any));
  }
  // Passwords are filled in before the identities are copied into srv, so the test reads the same
  // ones the server is given.
  for (auto& id : opts.identities)
    if (id.password.empty()) id.password = randomPassword();

  // From here each early return destroys srv, and its destructor's stop() cleans up whatever was
  // set up by then.
  std::unique_ptr<NscaNgServer> srv(new NscaNgServer());
  srv->identities = opts.identities;
  srv->identity = opts.identities.front().name;
  srv->psk = opts.identities.front().password;

  char tmpl[] = "/tmp/ostrell-nscang-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return nullptr;
  }
  srv->dir_ = tmpl;
  srv->fifo_ = srv->dir_ + "/command.fifo";
  srv->logFile_ = srv->dir_ + "/server.log";
  if (::mkfifo(srv->fifo_.c_str(), 0600) != 0) {
    ADD_FAILURE() << "mkfifo " << srv->fifo_ << ": " << std::strerror(errno);
    return nullptr;
  }
  // Read-write keeps a writer on the FIFO, so the drainer never sees end of
  // file between the server's writes and the server never finds it unread.
  srv->fifoFd_ = ::open(srv->fifo_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  srv->wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (srv->fifoFd_ < 0 || srv->wakeFd_ < 0) {
    ADD_FAILURE() << "open " << srv->fifo_ << ": " << std::strerror(errno);
    return nullptr;
  }
  srv->drainer_ = std::thread([s = srv.get()] { s->drain(); });

  // A fixed port may still be held by the previous server's last
  // connections for a moment: more, spaced tries then.
  for (int attempt = 0; attempt < (opts.port ? 50 : 5); ++attempt) {
    if (srv->launch(opts)) return srv;
    if (opts.port) ::usleep(100000);
  }
  ADD_FAILURE() << "nsca-ng did not start; its output:\n" << srv->serverLog();
  return nullptr;
}

bool NscaNgServer::launch(const Options& opts) {
  port_ = opts.port ? opts.port : freePort();
  if (port_ == 0) return false;

  std::string cfg = dir_ + "/nsca-ng.cfg";
  {
    // The inner scope closes the stream, so the whole file is on disk before the server is
    // spawned. Each attempt overwrites it, as the port may differ but the path does not.
    std::ofstream f(cfg);
    f << "command_file = " << quoted(opts.commandFile.empty() ? fifo_ : opts.commandFile) << "\n"
      << "temp_directory = " << quoted(dir_) << "\n"
      << "log_level = " << opts.logLevel << "\n"
      << "timeout = " << opts.idleTimeout << "\n";
    for (const auto& id : opts.identities) {
      f << "authorize " << quoted(id.name) << " {\n  password = " << quoted(id.password) << "\n";
      // An empty list leaves its directive out altogether instead of writing an empty pattern
      // list.
      if (!id.hosts.empty()) f << "  hosts = " << patternList(id.hosts) << "\n";
      if (!id.services.empty()) f << "  services = " << patternList(id.services) << "\n";
      if (!id.commands.empty()) f << "  commands = " << patternList(id.commands) << "\n";
      f << "}\n";
    }
  }

  std::string bind = opts.address + ":" + std::to_string(port_);
  // -F keeps the server in the foreground, so pid_ is the server and waitpid can notice its exit.
  std::vector<std::string> args{serverBinary, "-F", "-c", cfg, "-b", bind};
  std::vector<char*> argv = cStrings(args);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, logFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Must follow the open of descriptor 1, whose file it shares. O_APPEND there keeps the output of
  // earlier attempts for the failure message.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  int rc = ::posix_spawn(&pid_, serverBinary, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself, hence strerror(rc) and not errno.
  if (rc != 0) {
    ADD_FAILURE() << "spawn " << serverBinary << ": " << std::strerror(rc);
    pid_ = -1;
    return false;
  }

  // Bounded: 250 tries of 20 ms.
  for (int i = 0; i < 250; ++i) {
    int status = 0;
    // Checked before connecting: if another process took the port, a connection would succeed
    // although this server has already exited.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;  // lost the port to someone else, or a bad configuration
      return false;
    }
    if (canConnect(opts.address, port_)) return true;
    ::usleep(20000);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return false;
}

void NscaNgServer::drain() {
  char buf[4096];
  for (;;) {
    // Built anew each round with revents at zero, so after an interrupted poll neither descriptor
    // looks ready and the loop simply goes on.
    pollfd fds[2] = {{fifoFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, 1000) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    ssize_t n = ::read(fifoFd_, buf, sizeof(buf));
    if (n <= 0) continue;
    partial_.append(buf, static_cast<size_t>(n));
    std::vector<std::string> done;
    // Reads can end in mid-line: from "ab\ncd" the line "ab" is taken and "cd" stays in partial_
    // until its newline arrives.
    for (size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
      done.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
    if (!done.empty()) {
      std::lock_guard lk(mu_);
      for (auto& l : done) lines_.push_back(std::move(l));
      cv_.notify_all();
    }
  }
}

std::vector<std::string> NscaNgServer::lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

std::vector<std::string> NscaNgServer::commands() const {
  std::vector<std::string> out;
  // lines() hands over a copy, so mu_ is not held while the files below are read.
  for (const auto& l : lines()) {
    // "[<time>] PROCESS_FILE;<path>;<delete>"
    size_t at = l.find("] PROCESS_FILE;");
    size_t end = l.rfind(';');
    // 15 is the length of "] PROCESS_FILE;". In "[1] PROCESS_FILE;/tmp/x;1" at is 2 and end is 23,
    // so the path starts at 17 and has 6 characters. Lines without that form are passed on
    // unchanged.
    if (at == std::string::npos || end == std::string::npos || end <= at + 15) {
      out.push_back(l);
      continue;
    }
    // The file is read at the time of the call, so call commands() before stop() removes the
    // directory. A file that can't be opened adds nothing.
    std::ifstream f(l.substr(at + 15, end - at - 15));
    for (std::string c; std::getline(f, c);) out.push_back(c);
  }
  return out;
}

bool NscaNgServer::waitForLines(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  // Counts raw lines since the start, not new ones, and a PROCESS_FILE line counts as one however
  // many commands its file holds. Returns at once if n are already there.
  return cv_.wait_for(lk, limit, [&] { return lines_.size() >= n; });
}

std::string NscaNgServer::serverLog() const {
  std::ifstream f(logFile_);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void NscaNgServer::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {  // up to 2 s
      gone = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!gone) ::usleep(20000);
    }
    if (!gone) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  // The log lies in dir_, so it has to be printed before the removal below.
  if (::testing::Test::HasFailure() && !dir_.empty()) {
    std::string log = serverLog();
    if (!log.empty()) std::cerr << "nsca-ng output:\n" << log;
  }
  if (drainer_.joinable()) {
    uint64_t one = 1;
    // Wakes the drainer from poll at once; it must be joined before its descriptors are closed.
    [[maybe_unused]] auto w = ::write(wakeFd_, &one, sizeof(one));
    drainer_.join();
  }
  // Setting -1 here, like clearing dir_ below, turns a second stop(), such as the destructor's,
  // into a no-op.
  if (fifoFd_ >= 0) ::close(fifoFd_), fifoFd_ = -1;
  if (wakeFd_ >= 0) ::close(wakeFd_), wakeFd_ = -1;
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code form reports failure without throwing, which matters because the destructor
    // comes through here.
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

NscaNgServer::~NscaNgServer() { stop(); }

}  // namespace ostrell::testing
