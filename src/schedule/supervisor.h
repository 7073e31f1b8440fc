#pragma once
// The agent's main loop: starts every check, reloads on SIGHUP, stops on
// SIGQUIT/SIGINT/SIGTERM once no run is in progress.
//
// Who owns what during a run: the supervisor owns the signal queues, the
// reload's builder thread, systemd's notifications and the watchdog
// (schedule/watchdog.h), the current configuration, generation and runner
// (`Current`), the delivery router with the spool it feeds (the spool's
// keys come from each configuration), the health loop
// (schedule/health_loop.h), the control socket (schedule/control_socket.h),
// and `RunShared` (`checkHolds`, the run slots, the status board), which it
// shares with every runner. A generation's runner owns its checks' run state
// and shares their records and the generation. Configurations are plain data.

#include <asio/signal_set.hpp>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "log/logger.h"

namespace ostrell::exec {

// The supervisor's signal queues on the agent's loop (base/loop.h):
// `stopChan` for the stop signals, `reloadChan` for the reload and stop
// signals. A queue holds the signals that arrive before its reader waits.
struct SignalQueues {
  asio::signal_set stopChan;
  asio::signal_set reloadChan;
  SignalQueues();
  ~SignalQueues();
};

// `setupOS`: subscribes the queues. Called once per agent run, before the
// first configuration is read, so that a signal during start-up is held for
// the supervisor instead of ending the process.
std::unique_ptr<SignalQueues> setupOS();

// Test seams; the agent sets none.
struct SupervisorHooks {
  // Runs on the reload's worker thread after the new configuration is
  // built, before the loop takes it over: a test holds a reload open here.
  std::function<void()> whileReloading;
  // Runs on the loop as each of the supervisor's tasks starts ("starter",
  // "reload loop", "stop handler"): a test throws from it.
  std::function<void(std::string_view task)> taskStarting;
};

// Runs the agent on the loop of base/loop.h until a stop signal; returns
// success when the stop shut everything down, or the errors of supervisor
// tasks that failed (one per line). The checks' and reloads' errors are in
// the log and in `status`, not in the result. `queues` null: subscribed here.
Result<> Run(std::unique_ptr<config::Config> conf, log::Logger& log, std::unique_ptr<SignalQueues> queues = nullptr,
             SupervisorHooks hooks = {});

}  // namespace ostrell::exec
