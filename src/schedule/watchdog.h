#pragma once
// systemd's watchdog, pinged from the agent's loop itself, never from a
// thread: a loop that stops turning stops the pings, and systemd kills and
// restarts the agent. Pings go at half the interval systemd allows, as
// sd_watchdog_enabled(3) advises. Owned by the supervisor for the agent run.

#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "log/logger.h"

namespace ostrell::exec {

class Watchdog : public std::enable_shared_from_this<Watchdog> {
 public:
  Watchdog(asio::any_io_executor ex, log::Logger& log);

  // Pings now and every half interval when systemd runs the system and asks
  // this process for pings (notify.h `watchdogTimeout`); a bad setting is
  // logged and pings nothing.
  void start();
  // No ping after this.
  void stop();

 private:
  void ping();

  asio::steady_timer timer_;  // the next ping
  log::Logger& log_;
  std::chrono::steady_clock::duration every_{};  // zero: no watchdog
  bool failing_ = false;                         // the last ping failed, and was logged
  bool stopped_ = false;
};

}  // namespace ostrell::exec
