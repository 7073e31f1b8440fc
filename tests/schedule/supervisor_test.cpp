#include "schedule/supervisor.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/signal_set.hpp>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "base/loop.h"
#include "base/signals.h"
#include "control/server.h"
#include "log/capture_target.h"
#include "support/captured_log.h"
#include "support/nsca_ng_server.h"
#include "support/temp_dir.h"

namespace ostrell::exec {
namespace {

using log::Severity;
using namespace std::chrono_literals;
using ostrell::testing::TempDir;

// Without a control socket: tests run side by side, and each would take the
// one default socket of the machine.
std::unique_ptr<config::Config> bareConfig() {
  auto c = std::make_unique<config::Config>();
  c->ControlSocket.clear();
  return c;
}

// Signals raised before Run starts are queued per set, so Run sees them
// as soon as its tasks wait.
TEST(Supervisor, NoChecksAndAStopSignalEndsWithSuccess) {
  log::Logger lg(true);
  auto* c = testing::captureLog(lg);
  auto conf = bareConfig();
  auto queues = setupOS();
  ::raise(SIGINT);
  EXPECT_TRUE(exec::Run(std::move(conf), lg, std::move(queues)));
  EXPECT_TRUE(c->has(Severity::Debug, "daemon.Config.Run: Starting 0 checks."));
  EXPECT_TRUE(c->has(Severity::Debug, "daemon.Config.Run: Received stop signal interrupt (2)."));
  EXPECT_TRUE(c->has(Severity::Debug, "daemon.Config.Run: Received a stop signal; reload tearing down."));
  EXPECT_TRUE(c->has(Severity::Debug, "daemon.Config.Run: Closing errChan"));
}

// The stop that arrives while a failing reload is being built is never
// lost, the hang-up queued with it is superseded, and the stop is clean: the
// reload's error is in the log, not in the result.
TEST(Supervisor, StopDuringAFailingReloadIsNotLostAndTheStopIsClean) {
  log::Logger lg(true);
  auto* c = testing::captureLog(lg);
  auto conf = bareConfig();
  auto queues = setupOS();
  TempDir tmp;
  const std::string& dir = tmp.path();
  ASSERT_FALSE(dir.empty());
  std::ofstream(dir + "/ostrell.conf") << "not = = toml\n";
  conf->confPath = dir + "/ostrell.conf";
  int reloads = 0;
  SupervisorHooks hooks;
  hooks.whileReloading = [&] {
    if (++reloads > 1) return;
    ::kill(::getpid(), SIGHUP);
    ::kill(::getpid(), SIGTERM);
    // The loop takes both while this reload is still open.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  ::raise(SIGHUP);
  auto res = exec::Run(std::move(conf), lg, std::move(queues), hooks);
  EXPECT_TRUE(res) << res.error().text();
  EXPECT_EQ(reloads, 1);
  EXPECT_TRUE(c->has(Severity::Error, "daemon.Config.Run: Received error when reloading: "));
  EXPECT_TRUE(c->has(Severity::Debug, "daemon.Config.Run: Received a stop signal; reload tearing down."));
}

// A reload whose builder hangs (a user lookup over a dead LDAP server, say)
// does not keep a stop from ending the agent: the stop waits a few seconds,
// then goes on without it, and a stop is still a success.
TEST(Supervisor, AStopGoesOnWithoutAReloadHeldInALookup) {
  log::Logger lg(true);
  auto* c = testing::captureLog(lg);
  auto conf = bareConfig();
  auto queues = setupOS();
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  bool builderDone = false;
  SupervisorHooks hooks;
  hooks.whileReloading = [&] {
    ::kill(::getpid(), SIGTERM);
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
    builderDone = true;
    cv.notify_all();
  };
  ::raise(SIGHUP);
  auto res = exec::Run(std::move(conf), lg, std::move(queues), hooks);
  std::unique_lock lock(m);
  const bool heldAtReturn = !released && !builderDone;
  released = true;
  cv.notify_all();
  // The abandoned builder ends before this test's locals go.
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return builderDone; }));
  lock.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(heldAtReturn) << "Run returned only after the reload was let go";
  EXPECT_TRUE(res) << res.error().text();
  EXPECT_TRUE(c->has(Severity::Error,
                     "daemon.Config.reload: The new configuration was still being built 3 s after the stop signal; "
                     "stopping without it."));
  EXPECT_TRUE(c->has(Severity::Debug, "daemon.Config.Run: Closing errChan"));
}

size_t countLines(const log::CaptureTarget& cap, std::string_view needle) {
  size_t n = 0;
  for (const auto& l : cap.lines())
    if (l.text.find(needle) != std::string::npos) ++n;
  return n;
}

bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// An agent configuration on disk with one check that reports every `delay`
// to a real nsca-ng.
struct AgentFiles {
  TempDir dir;
  std::string conf;
  explicit AgentFiles(const testing::NscaNgServer& srv, std::string_view delay = "300ms") {
    conf =
        dir.write("ostrell.conf", fmt::format("NscaNgID = \"suphost\"\nConfDir = \"{}\"\nControlSocket = \"\"\n[NSCA]\n"
                                              "Server = \"127.0.0.1\"\nPort = {}\nAuthID = \"{}\"\nPSK = \"{}\"\n",
                                              dir.sub("checks"), srv.port(), srv.identity, srv.psk));
    std::string exe = dir.write("beat.sh", "#!/bin/sh\necho beat\n", 0700);
    std::filesystem::create_directory(dir.sub("checks"));
    dir.write("checks/beat.json", fmt::format(R"({{"name": "beat", "exe": "{}", "delay": "{}"}})", exe, delay));
  }
};

// Two hang-ups while one reload is being built fold into exactly one more
// reload; afterwards one runner per check is alive, the check reports once
// per period, and the stop ends every runner.
TEST(Supervisor, TwoHangupsDuringOneSlowReloadLeaveOneRunnerPerCheck) {
  auto srv = testing::NscaNgServer::start();
  ASSERT_TRUE(srv);
  AgentFiles files(*srv);
  log::Logger lg(true);
  auto* cap = testing::captureLog(lg);
  auto queues = setupOS();
  auto conf = config::NewConfig(files.conf, false, lg);
  ASSERT_TRUE(conf) << conf.error().text();

  std::atomic<int> reloads{0};
  SupervisorHooks hooks;
  hooks.whileReloading = [&] {
    if (++reloads > 1) return;
    for (int i = 0; i < 2; ++i) {
      std::this_thread::sleep_for(50ms);
      ::kill(::getpid(), SIGHUP);
    }
    std::this_thread::sleep_for(100ms);
  };
  auto beats = [&] { return srv->lines().size(); };
  auto alive = [&] {
    return static_cast<long>(countLines(*cap, "Starting runner for 'beat'.")) -
           static_cast<long>(countLines(*cap, "Received reload/stop signal hangup (1) for 'beat'.")) -
           static_cast<long>(countLines(*cap, "Received reload/stop signal terminated (15) for 'beat'."));
  };
  long aliveAfterReloads = -1;
  size_t reported = 0;
  std::thread driver([&] {
    // Every step is bounded; a stop is sent whatever happened.
    if (waitUntil([&] { return beats() >= 1; }, 5s)) {
      ::kill(::getpid(), SIGHUP);
      waitUntil([&] { return countLines(*cap, "daemon.Config.Run: Started 1 checks.") >= 3; }, 5s);
      // The runners of replaced generations were idle, so they have left.
      waitUntil([&] { return alive() == 1; }, 2s);
      aliveAfterReloads = alive();
      const size_t before = beats();
      std::this_thread::sleep_for(1800ms);  // six periods
      reported = beats() - before;
    }
    ::kill(::getpid(), SIGTERM);
  });
  auto res = exec::Run(std::move(*conf), lg, std::move(queues), hooks);
  driver.join();
  EXPECT_TRUE(res) << res.error().text();
  EXPECT_EQ(reloads.load(), 2);
  EXPECT_EQ(countLines(*cap, "RELOADING") + countLines(*cap, "daemon.Config.Run: Started 1 checks."), 3u);
  EXPECT_EQ(aliveAfterReloads, 1);
  // Once per period: at most seven in six periods (two runners would give about twelve).
  EXPECT_GE(reported, 1u);
  EXPECT_LE(reported, 7u);
  EXPECT_EQ(alive(), 0);
  if (::testing::Test::HasFailure())
    for (const auto& l : cap->lines()) std::fprintf(stderr, "%s\n", l.text.c_str());
}

// A failed reload never turns monitoring dark: the running configuration's
// check starts again on its schedule and goes on reporting to the real
// nsca-ng; a good reload afterwards says so at info level; a stop after
// all this is clean.
TEST(Supervisor, AFailedReloadKeepsTheChecksReportingAndTheStopIsClean) {
  auto srv = testing::NscaNgServer::start();
  ASSERT_TRUE(srv);
  AgentFiles files(*srv);
  const std::string good = [&] {
    std::ifstream in(files.conf);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  log::Logger lg(true);
  auto* cap = testing::captureLog(lg);
  auto queues = setupOS();
  auto conf = config::NewConfig(files.conf, false, lg);
  ASSERT_TRUE(conf) << conf.error().text();

  auto beats = [&] { return srv->lines().size(); };
  size_t duringFailure = 0;
  bool kept = false, reloaded = false;
  std::thread driver([&] {
    if (waitUntil([&] { return beats() >= 1; }, 5s)) {
      std::ofstream(files.conf) << "Sever = = \"typo\"\n";
      ::kill(::getpid(), SIGHUP);
      kept = waitUntil([&] { return countLines(*cap, "Keeping the running configuration") >= 1; }, 5s);
      const size_t before = beats();
      std::this_thread::sleep_for(1500ms);  // five periods
      duringFailure = beats() - before;
      std::ofstream(files.conf) << good;
      ::kill(::getpid(), SIGHUP);
      reloaded = waitUntil([&] { return countLines(*cap, "Reloaded the configuration from") >= 1; }, 5s);
    }
    ::kill(::getpid(), SIGTERM);
  });
  auto res = exec::Run(std::move(*conf), lg, std::move(queues));
  driver.join();
  EXPECT_TRUE(res) << res.error().text();
  EXPECT_TRUE(kept);
  EXPECT_TRUE(reloaded);
  // Once per period, as before the hang-up: not silent, and not twice over.
  EXPECT_GE(duringFailure, 3u);
  EXPECT_LE(duringFailure, 6u);
  EXPECT_TRUE(cap->has(Severity::Error, "daemon.Config.Run: Received error when reloading: "));
  EXPECT_TRUE(cap->has(Severity::Warning,
                       "daemon.Config.Run: Keeping the running configuration after the failed reload; its 1 checks go "
                       "on."));
  EXPECT_TRUE(
      cap->has(Severity::Info, "daemon.Config.Run: Reloaded the configuration from '" + files.conf + "': 1 checks."));
  if (::testing::Test::HasFailure())
    for (const auto& l : cap->lines()) std::fprintf(stderr, "%s\n", l.text.c_str());
}

// A start or reload that ends with no checks at all is said out loud.
TEST(Supervisor, NoChecksAtAllIsAWarning) {
  log::Logger lg(true);
  auto* c = testing::captureLog(lg);
  auto conf = bareConfig();
  conf->ConfDir = "/nonexistent/checks";
  auto queues = setupOS();
  ::raise(SIGINT);
  EXPECT_TRUE(exec::Run(std::move(conf), lg, std::move(queues)));
  EXPECT_TRUE(
      c->has(Severity::Warning, "daemon.Config.Run: No checks to run: none loaded from '/nonexistent/checks'."));
}

// A supervisor task that throws is logged with its text and counts as done:
// the stop still completes, and the failure is part of the result.
TEST(Supervisor, ATaskThatThrowsIsLoggedAndTheStopStillCompletes) {
  for (std::string_view task : {"starter", "reload loop", "stop handler"}) {
    SCOPED_TRACE(task);
    log::Logger lg(true);
    auto* cap = testing::captureLog(lg);
    auto queues = setupOS();
    SupervisorHooks hooks;
    hooks.taskStarting = [task](std::string_view t) {
      if (t == task) throw std::runtime_error("injected failure");
    };
    ::raise(SIGTERM);
    auto res = exec::Run(bareConfig(), lg, std::move(queues), hooks);
    const std::string want = fmt::format("task '{}' ended with an exception: injected failure", task);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text(), want);
    EXPECT_TRUE(cap->has(Severity::Error, "daemon.Config.Run: " + want));
    EXPECT_TRUE(cap->has(Severity::Debug, "daemon.Config.Run: Closing errChan"));
  }
}

// The control socket fails the start only where another agent answers (two
// agents would answer for each other); a folder it may not use leaves the
// agent running without one, and says so.
TEST(Supervisor, OnlyAControlSocketWhereAnotherAgentAnswersFailsTheStart) {
  struct Case {
    const char* name;
    bool live;
  };
  for (const Case& k : {Case{"a folder others may write", false}, Case{"another agent answering", true}}) {
    SCOPED_TRACE(k.name);
    log::Logger lg(true);
    auto* cap = testing::captureLog(lg);
    TempDir tmp("ostrell-supervisor");
    const std::string dir = tmp.sub("run");
    const std::string path = dir + "/control.sock";
    std::shared_ptr<control::Server> other;
    if (k.live) {
      auto srv = control::Server::open(path, loop().get_executor(), lg,
                                       [](const control::Request&) { return std::string("{}\n"); });
      ASSERT_TRUE(srv) << srv.error().text();
      other = *srv;
    } else {
      ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
      ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    }
    auto conf = bareConfig();
    conf->ControlSocket = path;
    auto queues = setupOS();
    if (!k.live) ::raise(SIGINT);
    auto res = exec::Run(std::move(conf), lg, std::move(queues));
    if (k.live) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().tag, control::kLiveTag) << res.error().text();
      other->close();
      loop().restart();
      loop().poll();
    } else {
      EXPECT_TRUE(res) << res.error().text();
      EXPECT_TRUE(
          cap->has(Severity::Error, "control: No control socket, so `ostrell status` cannot reach this agent: "));
    }
  }
}

}  // namespace
}  // namespace ostrell::exec
