// One full NSCA-NG session per result (connect, handshake, MOIN, PUSH, line,
// QUIT) against a local nsca-ng, for our client and for Debian's send_nsca run
// once per result. Wall time is the benchmark's real time; our client's CPU
// time is the benchmark's CPU time; send_nsca's CPU time is the counter
// child_cpu_us (user + system of the child, per result).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "nsca/client.h"

extern char** environ;

namespace {

constexpr const char* password = "bench-secret-0123456789";

// A private nsca-ng on 127.0.0.1 whose command file is drained and discarded.
class LocalServer {
 public:
  LocalServer() {
    char tmpl[] = "/tmp/ostrell-nscabench-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir_ = tmpl;
    std::string fifo = dir_ + "/cmd.fifo";
    ::mkfifo(fifo.c_str(), 0600);
    fifoFd_ = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    drainer_ = std::thread([this] {
      char buf[65536];
      while (!stop_) {
        pollfd p{fifoFd_, POLLIN, 0};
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

LocalServer& server() {
  static LocalServer s;
  return s;
}

asio::awaitable<bool> oneSession(asio::any_io_executor ex, uint16_t port) {
  using namespace ostrell::nsca;
  auto c = co_await Client::NewClient(ex, "node-a1", "bench", "127.0.0.1", port, password, nullptr, false);
  if (!c) co_return false;
  Ack a = co_await (*c)->SendSvcPush("disk-root", 1, "DISK WARNING - free space: / 812 MB (9%)\n");
  if (a.err) co_return false;
  Ack q = co_await (*c)->Quit();
  co_return !q.err && a.ok && q.ok;
}

void BM_OstrellSession(benchmark::State& state) {
  uint16_t port = server().port();
  if (port == 0) return state.SkipWithError("nsca-ng did not start");
  asio::io_context io;
  int64_t failures = 0;
  for (auto _ : state) {
    bool ok = false;
    asio::co_spawn(io, oneSession(io.get_executor(), port), [&](std::exception_ptr, bool r) { ok = r; });
    io.restart();
    io.run();
    failures += !ok;
  }
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_OstrellSession)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(5);

double childCpuUs() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}

void BM_SendNsca(benchmark::State& state) {
  uint16_t port = server().port();
  if (port == 0) return state.SkipWithError("nsca-ng did not start");
  std::string portText = std::to_string(port), cfg = server().dir() + "/send_nsca.cfg",
              input = server().dir() + "/input";
  const char* argv[] = {"/usr/sbin/send_nsca", "-H", "127.0.0.1", "-p", portText.c_str(), "-c", cfg.c_str(), nullptr};
  int64_t failures = 0;
  double cpu0 = childCpuUs();
  for (auto _ : state) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
    pid_t pid;
    int status = 1;
    if (::posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ) == 0) ::waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&fa);
    failures += status != 0;
  }
  state.counters["child_cpu_us"] = (childCpuUs() - cpu0) / static_cast<double>(state.iterations());
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_SendNsca)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(5);

}  // namespace
