// The supervisor: starter, reload loop, stop handler and closer as coroutines
// on the agent's loop. Configurations of every generation stay alive until
// Run returns, since their runners read them for as long as they live.

#include "exec/supervisor.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <list>
#include <thread>

#include "base/error_list.h"
#include "base/loop.h"
#include "base/signals.h"
#include "exec/notify.h"
#include "exec/runner.h"

namespace ostrell::exec {

namespace {

using config::Config;

// How long Run lets runners that outlived the stop notice that they are
// abandoned before it returns anyway.
constexpr auto abandonGrace = std::chrono::seconds(2);

class Supervisor {
 public:
  explicit Supervisor(std::unique_ptr<Config> conf) : conf_(std::move(conf)) {}

  MaybeError run();

 private:
  asio::awaitable<void> main();
  asio::awaitable<void> starter();
  asio::awaitable<void> reloadLoop();
  asio::awaitable<void> stopHandler();
  asio::awaitable<void> closer();
  asio::awaitable<MaybeError> reload();
  void startRunners(const std::shared_ptr<Config>& conf, const std::shared_ptr<ErrorList>& errs);
  void setReady();
  void setReload();
  log::Logger& log() { return conf_->log ? *conf_->log : log::Logger::discard(); }

  std::shared_ptr<Config> conf_;
  std::list<std::shared_ptr<Config>> generations_;  // every Config a runner may still read
  std::list<std::shared_ptr<Runner>> runners_;
  std::shared_ptr<WaitGroup> tasks_;
  std::vector<MaybeError> results_;
  bool done_ = false;
};

void Supervisor::setReady() {
  if (!isSystemd()) return;
  auto o = sdNotify("READY=1");
  if (o.err)
    log().error(
        "daemon.Config.setReady: Error encountered when notifying systemd of changestate to READY (supported: {}): {}",
        o.supported, o.err->text());
  else
    log().debug("daemon.Config.setReady: Successfully notified systemd of changestate to READY (supported: {}).",
                o.supported);
}

void Supervisor::setReload() {
  if (!isSystemd()) return;
  auto o = sdNotify("RELOADING=1");
  if (o.err)
    log().error(
        "daemon.Config.reload: Error encountered when notifying systemd of changestate to RELOADING (supported: {}): "
        "{}",
        o.supported, o.err->text());
  else
    log().debug("daemon.Config.reload: Successfully notified systemd of changestate to RELOADING (supported: {}).",
                o.supported);
}

void Supervisor::startRunners(const std::shared_ptr<Config>& conf, const std::shared_ptr<ErrorList>& errs) {
  auto ex = loop().get_executor();
  for (auto& check : conf->checks) {
    auto r = std::make_shared<Runner>(check, ex);
    runners_.push_back(r);
    asio::co_spawn(
        ex,
        [r, conf, errs]() -> asio::awaitable<void> {
          auto e = co_await r->run();
          if (e) errs->add(*e);
        },
        asio::detached);
  }
  // Forget runners that have ended so a long life of reloads does not pile them up.
  runners_.remove_if([](const auto& r) { return r->finished(); });
}

asio::awaitable<void> Supervisor::starter() {
  auto errs = std::make_shared<ErrorList>();
  log().debug("daemon.Config.Run: Starting {} checks.", conf_->checks.size());
  startRunners(conf_, errs);
  setReady();
  log().debug("daemon.Config.Run: Started {} checks.", conf_->checks.size());
  results_.push_back(errs->toError());
  tasks_->done();
  co_return;
}

asio::awaitable<MaybeError> Supervisor::reload() {
  setReload();
  std::string path = conf_->confPath.value_or("");
  bool keylog = conf_->debug;
  log::Logger* lg = conf_->log;

  // Building a configuration reads and parses files: off the loop, which
  // carries on with the stop handler and runners of other generations.
  Result<std::unique_ptr<Config>> built = fail("configuration was not built");
  asio::steady_timer ready(loop(), asio::steady_timer::time_point::max());
  auto ex = loop().get_executor();
  std::thread worker([&] {
    log::Logger& l = lg ? *lg : log::Logger::discard();
    try {
      built = config::NewConfig(path, keylog, l);
    } catch (const std::exception& e) {
      built = fail(std::string("building the configuration failed: ") + e.what());
    }
    asio::post(ex, [&ready] { ready.cancel(); });
  });
  std::error_code ec;
  co_await ready.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  worker.join();

  if (!built) {
    log().error("daemon.Config.reload: Received error when preparing new config: {}", built.error().text());
    co_return built.error();
  }
  std::shared_ptr<Config> next = std::move(*built);
  // The running queues and counter carry on: signals queued in them and runs
  // in progress stay counted. The new configuration's own are dropped here,
  // on the loop.
  next->stopChan = conf_->stopChan;
  next->reloadChan = conf_->reloadChan;
  next->checkHolds = conf_->checkHolds;
  generations_.push_back(next);
  conf_ = next;
  setReady();
  co_return std::nullopt;
}

asio::awaitable<void> Supervisor::reloadLoop() {
  auto errs = std::make_shared<ErrorList>();
  log().debug("daemon.Config.Run: Starting reload loop.");
  for (;;) {
    std::error_code ec;
    int sig = co_await conf_->reloadChan->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // The queue was torn down under us: nothing more can arrive.
      log().error("daemon.Config.Run: Reload queue failed: {}", ec.message());
      break;
    }
    log().debug("daemon.Config.Run: Received reload/stop signal {} ({}).", sigName(sig), sig);
    if (isStopSig(sig)) {
      log().debug("daemon.Config.Run: Received a stop signal; reload tearing down.");
      break;
    }
    if (auto e = co_await reload()) {
      log().error("daemon.Config.Run: Received error when reloading: {}", e->text());
      errs->add(*e);
      continue;
    }
    log().debug("daemon.Config.Run: Starting {} checks.", conf_->checks.size());
    startRunners(conf_, errs);
    log().debug("daemon.Config.Run: Started {} checks.", conf_->checks.size());
  }
  co_await conf_->checkHolds->wait();
  log().debug("daemon.Config.Run: Closed reload loop.");
  results_.push_back(errs->toError());
  tasks_->done();
}

asio::awaitable<void> Supervisor::stopHandler() {
  log().debug("daemon.Config.Run: Starting stop handler.");
  std::error_code ec;
  int sig = co_await conf_->stopChan->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec)
    log().error("daemon.Config.Run: Stop queue failed: {}", ec.message());
  else
    log().debug("daemon.Config.Run: Received stop signal {} ({}).", sigName(sig), sig);
  co_await conf_->checkHolds->wait();
  if (isSystemd()) {
    auto o = sdNotify("STOPPING=1");
    if (o.err)
      log().error(
          "daemon.Config.stop: Error encountered when notifying systemd of changestate to STOPPING (supported: {}): {}",
          o.supported, o.err->text());
    else
      log().debug("daemon.Config.stop: Successfully notified systemd of changestate to STOPPING (supported: {}).",
                  o.supported);
  }
  tasks_->done();
}

asio::awaitable<void> Supervisor::closer() {
  co_await tasks_->wait();
  co_await conf_->checkHolds->wait();
  log().debug("daemon.Config.Run: Closing errChan");
  done_ = true;
}

asio::awaitable<void> Supervisor::main() {
  auto ex = loop().get_executor();
  log().debug("daemon.Config.Run: Starting.");
  tasks_ = std::make_shared<WaitGroup>(ex);
  tasks_->add(3);
  asio::co_spawn(ex, starter(), asio::detached);
  asio::co_spawn(ex, reloadLoop(), asio::detached);
  asio::co_spawn(ex, stopHandler(), asio::detached);
  co_await closer();
}

MaybeError Supervisor::run() {
  if (!conf_->log) return config::ErrNoLog();
  if (!conf_->checkHolds) conf_->checkHolds = std::make_shared<WaitGroup>(loop().get_executor());
  if (!conf_->stopChan || !conf_->reloadChan)
    return Error("the agent configuration has no signal queues; it was not set up with NewConfig");
  generations_.push_back(conf_);

  auto& io = loop();
  io.restart();
  asio::co_spawn(io, main(), asio::detached);
  while (!done_ && io.run_one() > 0) {
  }

  // Runners of a generation started after the stop was delivered never saw
  // it; end the idle ones now rather than leave them for a later loop run.
  for (auto& r : runners_) r->abandon();
  auto deadline = std::chrono::steady_clock::now() + abandonGrace;
  auto alive = [&] {
    for (auto& r : runners_)
      if (!r->finished()) return true;
    return false;
  };
  while (alive() && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(50));
  io.poll();

  ErrorList all;
  for (auto& r : results_) all.add(r);
  return all.toError();
}

}  // namespace

MaybeError Run(std::unique_ptr<config::Config> conf) {
  if (!conf) return Error("no agent configuration to run");
  Supervisor s(std::move(conf));
  return s.run();
}

}  // namespace ostrell::exec
