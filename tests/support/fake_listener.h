#pragma once
// A process that listens on a Unix socket path in place of the agent and
// gives one scripted answer to the first client: what `ostrell status`
// meets when someone else holds the control socket's path. It runs as the
// user given (root's tests play another user so), and the object kills and
// reaps it when it goes.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace ostrell::testing {

class FakeListener {
 public:
  FakeListener(const std::string& path, uid_t uid, gid_t gid, std::string answer) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(2);
      const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
      ::unlink(path.c_str());
      if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0) ::_exit(3);
      if (::write(ready[1], "r", 1) != 1) ::_exit(4);
      pollfd p{s, POLLIN, 0};
      if (::poll(&p, 1, 10'000) != 1) ::_exit(5);
      const int c = ::accept(s, nullptr, nullptr);
      if (c < 0) ::_exit(6);
      char buf[4096];
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 5'000) == 1 && ::read(c, buf, sizeof buf) < 0) ::_exit(7);
      size_t off = 0;
      while (off < answer.size()) {
        const ssize_t n = ::write(c, answer.data() + off, answer.size() - off);
        if (n <= 0) ::_exit(8);
        off += static_cast<size_t>(n);
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    char b = 0;
    ready_ = pid_ > 0 && ::poll(&p, 1, 5'000) == 1 && ::read(ready[0], &b, 1) == 1;
    ::close(ready[0]);
  }
  ~FakeListener() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  FakeListener(const FakeListener&) = delete;
  FakeListener& operator=(const FakeListener&) = delete;

  // Whether it listens.
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace ostrell::testing
