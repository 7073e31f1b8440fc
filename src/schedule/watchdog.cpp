/*
 * Keeps a chain of timer waits going: each ping sends the notification, re-arms the timer and
 * leaves a handler that pings again, until stop breaks the chain. The handler shares ownership of
 * the object, so a shared_ptr must hold it before start is called.
 */
#include "schedule/watchdog.h"

#include <algorithm>
#include <utility>

#include "base/signals.h"
#include "schedule/notify.h"

namespace ostrell::exec {

Watchdog::Watchdog(asio::any_io_executor ex, log::Logger& log) : timer_(std::move(ex)), log_(log) {}

void Watchdog::start() {
  if (!isSystemd()) return;
  auto timeout = watchdogTimeout();
  if (!timeout) {
    log_.warning("daemon.Config.Run: Not pinging systemd's watchdog: {}.", timeout.error().text());
    return;
  }
  if (!*timeout) return;
  // A ping costs little; more often than every millisecond would be a busy loop.
  every_ = std::max<std::chrono::steady_clock::duration>(**timeout / 2, std::chrono::milliseconds(1));
  log_.debug("daemon.Config.Run: Pinging systemd's watchdog every {} ms.",
             std::chrono::duration_cast<std::chrono::milliseconds>(every_).count());
  ping();
}

void Watchdog::stop() {
  stopped_ = true;
  timer_.cancel();
}

void Watchdog::ping() {
  auto sent = sdNotify("WATCHDOG=1");
  if (!sent && !failing_)
    log_.error("daemon.Config.Run: Error encountered when pinging systemd's watchdog: {}", sent.error().text());
  else if (sent && failing_)
    log_.info("daemon.Config.Run: Pinging systemd's watchdog works again.");
  failing_ = !sent;
  timer_.expires_after(every_);
  timer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
    // A wait that had already completed when stop cancelled the timer still arrives without an
    // error, so the flag is tested too.
    if (!ec && !self->stopped_) self->ping();
  });
}

}  // namespace ostrell::exec
