#include "exec/supervisor.h"

#include <gtest/gtest.h>

#include <asio/signal_set.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>

#include "base/loop.h"
#include "base/signals.h"
#include "log/capture_target.h"
#include "support/captured_log.h"
#include "support/temp_dir.h"

namespace ostrell::exec {
namespace {

using log::Severity;
using ostrell::testing::TempDir;

std::unique_ptr<config::Config> bareConfig(log::Logger& lg) {
  auto c = std::make_unique<config::Config>();
  c->log = &lg;
  c->stopChan = std::make_shared<asio::signal_set>(loop());
  for (int s : stopSigs) c->stopChan->add(s);
  c->reloadChan = std::make_shared<asio::signal_set>(loop());
  for (int s : reloadSigs) c->reloadChan->add(s);
  c->checkHolds = std::make_shared<WaitGroup>(loop().get_executor());
  return c;
}

// Signals raised before Run starts are queued per set, so Run sees them
// as soon as its tasks wait.
TEST(Supervisor, NoChecksAndAStopSignalEndsWithSuccess) {
  log::Logger lg(true);
  auto* c = testing::captureLog(lg);
  auto conf = bareConfig(lg);
  ::raise(SIGINT);
  EXPECT_FALSE(exec::Run(std::move(conf)));
  EXPECT_TRUE(c->has(Severity::Debug, "daemon.Config.Run: Starting 0 checks."));
  EXPECT_TRUE(c->has(Severity::Debug, "daemon.Config.Run: Received stop signal interrupt (2)."));
  EXPECT_TRUE(c->has(Severity::Debug, "daemon.Config.Run: Received a stop signal; reload tearing down."));
  EXPECT_TRUE(c->has(Severity::Debug, "daemon.Config.Run: Closing errChan"));
}

// Several hang-ups ahead of the stop: each reload fails on a broken file, and the stop queued behind them is never
// lost.
TEST(Supervisor, StopQueuedBehindFailedReloadsIsNotLostAndErrorsAreReturned) {
  log::Logger lg(true);
  auto* c = testing::captureLog(lg);
  auto conf = bareConfig(lg);
  TempDir tmp;
  const std::string& dir = tmp.path();
  ASSERT_FALSE(dir.empty());
  std::ofstream(dir + "/ostrell.conf") << "not = = toml\n";
  conf->confPath = dir + "/ostrell.conf";
  ::raise(SIGHUP);
  ::raise(SIGHUP);
  ::raise(SIGTERM);
  auto err = exec::Run(std::move(conf));
  ASSERT_TRUE(err);
  EXPECT_TRUE(c->has(Severity::Error, "daemon.Config.Run: Received error when reloading: "));
  EXPECT_TRUE(c->has(Severity::Debug, "daemon.Config.Run: Received a stop signal; reload tearing down."));
}

}  // namespace
}  // namespace ostrell::exec
