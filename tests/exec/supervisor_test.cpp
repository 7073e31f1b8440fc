#include "exec/supervisor.h"

#include <gtest/gtest.h>

#include <asio/signal_set.hpp>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/loop.h"
#include "base/signals.h"
#include "log/capture_target.h"
#include "support/captured_log.h"
#include "support/temp_dir.h"

namespace ostrell::exec {
namespace {

using log::Severity;
using ostrell::testing::TempDir;

std::unique_ptr<config::Config> bareConfig() { return std::make_unique<config::Config>(); }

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

// A failed reload leaves the agent idle; the stop that arrives while it is
// being built is never lost, the hang-up queued with it is superseded, and
// the reload's error is returned.
TEST(Supervisor, StopDuringAFailingReloadIsNotLostAndErrorsAreReturned) {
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
  auto err = exec::Run(std::move(conf), lg, std::move(queues), hooks);
  ASSERT_FALSE(err);
  EXPECT_EQ(reloads, 1);
  EXPECT_TRUE(c->has(Severity::Error, "daemon.Config.Run: Received error when reloading: "));
  EXPECT_TRUE(c->has(Severity::Debug, "daemon.Config.Run: Received a stop signal; reload tearing down."));
}

}  // namespace
}  // namespace ostrell::exec
