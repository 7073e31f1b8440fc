/*
 * Starts one nsca-ng per process at the first call of server() and takes it down at normal exit.
 * The constructor fills a temporary directory and starts the draining thread before it launches
 * the daemon, so results written to the FIFO do not pile up there. The port is published only
 * after a TCP connection to it has succeeded; port() returns 0 otherwise, and callers must test
 * for that. Shutdown runs in the order daemon, thread, descriptor, directory, since each is used
 * by the one before it.
 */
#pragma once
// A private nsca-ng on 127.0.0.1 for the benchmarks: one identity-less
// authorization block with a fixed password, its command file a FIFO that a
// thread drains and discards, and a send_nsca configuration beside it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

namespace ostrell::bench {

inline constexpr const char* password = "bench-secret-0123456789";

class LocalServer {
 public:
  LocalServer() {
    char tmpl[] = "/tmp/ostrell-nscabench-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir_ = tmpl;
    std::string fifo = dir_ + "/cmd.fifo";
    ::mkfifo(fifo.c_str(), 0600);
    // Opened for reading and writing, the FIFO keeps a writer of its own, so poll does not report
    // a hang-up when the daemon closes its end.
    fifoFd_ = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    drainer_ = std::thread([this] {
      char buf[65536];
      while (!stop_) {
        pollfd p{fifoFd_, POLLIN, 0};
        // The 100 ms limit lets the thread notice stop_ even when nothing arrives.
        if (::poll(&p, 1, 100) > 0)
          while (::read(fifoFd_, buf, sizeof(buf)) > 0) {
          }
      }
    });
    std::ofstream(dir_ + "/nsca-ng.cfg") << "command_file = \"" << fifo << "\"\ntemp_directory = \"" << dir_
                                         << "\"\nlog_level = 0\nauthorize \"*\" {\n  password = \"" << password
                                         << "\"\n  hosts = \".*\"\n  services = \".*\"\n}\n";
    std::ofstream(dir_ + "/send_nsca.cfg") << "identity = \"bench\"\npassword = \"" << password << "\"\n";
    std::ofstream(dir_ + "/input") << "node-a1\tdisk-root\t1\tDISK WARNING - free space: / 812 MB (9%)\n";
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) launch();
  }
  ~LocalServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    stop_ = true;
    if (drainer_.joinable()) drainer_.join();
    if (fifoFd_ >= 0) ::close(fifoFd_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  uint16_t port() const { return port_; }
  const std::string& dir() const { return dir_; }

 private:
  // Binding to port 0 makes the kernel pick a free port, which is read back and released for the
  // daemon to bind. Another process can take it in between, which is one reason the constructor
  // makes up to five attempts.
  void launch() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    uint16_t port = ntohs(a.sin_port);
    std::string cfg = dir_ + "/nsca-ng.cfg", bind = "127.0.0.1:" + std::to_string(port);
    const char* argv[] = {"/usr/sbin/nsca-ng", "-F", "-c", cfg.c_str(), "-b", bind.c_str(), nullptr};
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return;
    for (int i = 0; i < 250; ++i) {  // up to 5 s
      // A daemon that exits early is reaped here, and pid_ is cleared so that the destructor does
      // not signal a PID that is no longer its child.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      a.sin_port = htons(port);
      bool up = ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
      ::close(c);
      if (up) {
        port_ = port;
        return;
      }
      ::usleep(20000);
    }
  }

  std::string dir_;
  int fifoFd_ = -1;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread drainer_;
};

inline LocalServer& server() {
  static LocalServer s;
  return s;
}

}  // namespace ostrell::bench
