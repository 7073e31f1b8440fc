// The control socket against real clients: who is served, who is refused,
// and that nothing a client does (silence, flooding, a long request) holds
// the agent's loop or other clients.

#include "control/server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "support/captured_log.h"
#include "support/fake_listener.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace ostrell::control {
namespace {

using namespace std::chrono_literals;

// The agent's loop on a thread of its own, so the test can act as a client.
class Loop {
 public:
  Loop() : work_(ctx_.get_executor()), thread_([this] { ctx_.run(); }) {}
  ~Loop() {
    work_.reset();
    ctx_.stop();
    thread_.join();
  }
  asio::any_io_executor ex() { return ctx_.get_executor(); }
  // Runs `f` on the loop and returns its value.
  template <class F>
  auto on(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    asio::post(ctx_, [&task] { task(); });
    return fut.get();
  }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

int connectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes, at most `limit`; nullopt when it did not close.
std::optional<std::string> readToEnd(int fd, std::chrono::milliseconds limit) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

class ControlServerTest : public ::testing::Test {
 protected:
  testing::TempDir tmp{"ostrell-control"};
  std::string dir = tmp.sub("run");
  std::string path = dir + "/control.sock";
  log::Logger logger{true};
  log::CaptureTarget* cap = testing::captureLog(logger);
  Loop loop;
  std::vector<Request> seen;

  Result<std::shared_ptr<Server>> open() {
    return loop.on([&] {
      return Server::open(path, loop.ex(), logger, [this](const Request& r) {
        seen.push_back(r);
        std::string names;
        for (const auto& c : r.checks) names += c + ";";
        return "{\"answer\":\"" + r.command + ":" + names + "\"}\n";
      });
    });
  }
  void close(const std::shared_ptr<Server>& s) {
    loop.on([&] {
      s->close();
      return 0;
    });
  }
  void TearDown() override {
    // The server's coroutines end on the loop before the loop goes.
    std::this_thread::sleep_for(10ms);
  }
};

TEST_F(ControlServerTest, AnswersRootWithAFileOfMode0600AndRemovesItOnClose) {
  auto s = open();
  ASSERT_TRUE(s) << s.error().text();
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  struct stat d {};
  ASSERT_EQ(::stat(dir.c_str(), &d), 0);
  EXPECT_EQ(d.st_mode & 07777, 0755u) << "a missing folder is made";

  auto a = ask(path, Request{"status", {"disk", "load \"1\""}});
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(*a, "{\"answer\":\"status:disk;load \"1\";\"}\n");
  auto b = ask(path, Request{"status", {}});
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(*b, "{\"answer\":\"status:\"}\n");

  close(*s);
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "close removes the socket";
  auto gone = ask(path, Request{"status", {}});
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().text().find(path), std::string::npos) << gone.error().text();
}

TEST_F(ControlServerTest, AStaleSocketIsReplacedAndALiveOneFailsTheStart) {
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  {
    // A socket left behind by a killed agent: bound, never unlinked, nobody listening.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  auto first = open();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(cap->has(log::Severity::Info, "Replaced the socket " + path));
  ASSERT_TRUE(ask(path, Request{"status", {}}));

  auto second = open();
  ASSERT_FALSE(second);
  EXPECT_EQ(
      second.error().text(),
      "control socket " + path + ": another agent answers there; stop it, or give this one another ControlSocket");
  EXPECT_TRUE(ask(path, Request{"status", {}})) << "the live agent keeps its socket";
  close(*first);
}

TEST_F(ControlServerTest, UntrustedPlacesAreRefused) {
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* needle;
  };
  const std::vector<Case> cases{
      {"a folder others may write",
       [&] {
         ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
         ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
       },
       "could stand in for the agent's control socket"},
      {"a folder that is a link", [&] { ASSERT_EQ(::symlink(tmp.path().c_str(), dir.c_str()), 0); }, "link"},
      {"a file that is not a socket",
       [&] {
         ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
         tmp.write("run/control.sock", "x");
       },
       "exists and is not a socket; refused"},
  };
  std::vector<Case> all = cases;
  // Last, since it hands the test's folder to nobody: a sound folder inside
  // one another user owns is theirs to swap.
  if (::geteuid() == 0)
    all.push_back({"a folder inside another user's",
                   [&] {
                     ASSERT_EQ(::chown(tmp.path().c_str(), 65534, 65534), 0);
                     ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
                   },
                   "on its path is owned by uid 65534"});
  for (const auto& c : all) {
    SCOPED_TRACE(c.what);
    ::unlink(path.c_str());
    ::unlink(dir.c_str());
    ::rmdir(dir.c_str());
    c.make();
    auto s = open();
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().text().find(c.needle), std::string::npos) << s.error().text();
    EXPECT_NE(s.error().text().find(dir), std::string::npos) << s.error().text();
  }
}

TEST_F(ControlServerTest, AnotherUserIsRefusedAndLoggedOnce) {
  auto s = open();
  ASSERT_TRUE(s) << s.error().text();
  // Let the other user reach the socket, so the credentials are what stops it.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  const std::string client =
      "import socket,sys\n"
      "s=socket.socket(socket.AF_UNIX)\n"
      "s.settimeout(10)\n"
      "s.connect(sys.argv[1])\n"
      "try:\n"
      "  s.sendall(b'{\"command\":\"status\"}\\n')\n"
      "except OSError: pass\n"
      "d=b''\n"
      "while True:\n"
      "  try:\n"
      "    b=s.recv(4096)\n"
      "  except OSError: break\n"
      "  if not b: break\n"
      "  d+=b\n"
      "print('answer:'+d.decode())\n";
  for (int i = 0; i < 3; ++i) {
    auto r = testing::runProgram({{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                   "/usr/bin/python3", "-c", client, path}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "answer:{\"error\":\"this agent answers only root and its own user\"}\n\n")
        << "the other user is told why, and gets nothing else";
  }
  EXPECT_TRUE(seen.empty());
  size_t lines = 0;
  for (const auto& l : cap->lines())
    if (l.text.find("Refused a client on " + path + " with user ID 65534") != std::string::npos) ++lines;
  EXPECT_EQ(lines, 1u) << "a refusal is logged at most once a minute";
  EXPECT_TRUE(ask(path, Request{"status", {}})) << "root is still served";
  close(*s);
}

TEST_F(ControlServerTest, SilentAndGreedyClientsNeitherHoldTheLoopNorOthers) {
  auto s = open();
  ASSERT_TRUE(s) << s.error().text();
  // Three silent clients take three of the four places; others are served meanwhile.
  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(connectTo(path));
  for (int fd : silent) ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(100ms);
  auto a = ask(path, Request{"status", {}});
  ASSERT_TRUE(a) << a.error().text();

  // The fourth silent client fills the places: the fifth is told so at once.
  silent.push_back(connectTo(path));
  std::this_thread::sleep_for(100ms);
  auto busy = ask(path, Request{"status", {}}, 5s);
  ASSERT_TRUE(busy) << busy.error().text();
  EXPECT_NE(busy->find("serves 4 clients at once"), std::string::npos) << *busy;

  // Each silent client is closed a few seconds after it came.
  for (int fd : silent) {
    auto got = readToEnd(fd, 10s);
    ASSERT_TRUE(got) << "a silent client is closed";
    EXPECT_EQ(*got, "");
    ::close(fd);
  }
  // A request past the bound is answered with an error, not read on.
  int fd = connectTo(path);
  ASSERT_GE(fd, 0);
  const std::string big(kMaxRequest + 10, 'x');
  (void)::send(fd, big.data(), big.size(), MSG_NOSIGNAL);
  auto got = readToEnd(fd, 10s);
  ::close(fd);
  ASSERT_TRUE(got);
  EXPECT_NE(got->find("the request is too long"), std::string::npos) << *got;
  // Garbage gets an error answer too.
  auto bad = ask(path, Request{"", {}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(seen.size(), 2u);
  close(*s);
}

// `ostrell status` speaks only to root or its own user: a process of another
// user listening on the path is refused by its uid, before anything it says
// is read.
TEST_F(ControlServerTest, TheCommandTrustsOnlyRootOrItsOwnUserAsTheListener) {
  if (::geteuid() != 0) GTEST_SKIP() << "playing another user takes root";
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  const struct {
    uid_t uid;
    std::string want;  // the error; "" for the answer
  } cases[] = {
      {65534, "control socket " + path +
                  ": the process listening there runs as uid 65534, neither root nor this user (uid 0); refused"},
      {0, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.uid);
    testing::FakeListener fake(path, tc.uid, tc.uid, "{\"error\":\"\\u001b]0;owned\\u0007\"}\n");
    ASSERT_TRUE(fake.ready());
    auto got = ask(path, Request{"status", {}}, 3s);
    EXPECT_EQ(got ? "" : got.error().text(), tc.want);
  }
}

}  // namespace
}  // namespace ostrell::control
