#pragma once
// The runner's periodic timer as pure bookkeeping over a steady clock, so its
// rules can be tested without waiting: firings fall due one period after each
// start, at most one firing is held while the reader is busy (later ones are
// dropped), and a restart discards a held firing. The caller owns the waiting
// (a steady_timer set to nextDue()). Not thread-safe; one reader.

#include <chrono>
#include <optional>
#include <string>

namespace ostrell::exec {

class Ticker {
 public:
  using clock = std::chrono::steady_clock;
  using time_point = clock::time_point;
  using duration = clock::duration;

  // Starts (or restarts) the period at `now`; the first firing is due at now + period,
  // or never when that lies beyond the clock's range. `period` must be positive.
  void start(time_point now, duration period);
  // Starts with the first firing at `first` and later ones every period
  // after it. `period` must be positive.
  void startAt(time_point first, duration period);
  // Restarts with the current period, discarding a held firing.
  void restart(time_point now) { start(now, period_); }
  void stop() { running_ = false; }
  bool running() const { return running_; }
  duration period() const { return period_; }

  // When the next firing is delivered to a reader waiting from now: the held
  // firing if one fell due, else the next firing to come. time_point::max()
  // when stopped.
  time_point nextDue() const;
  // Takes the firing due at or before `now`, if any, and returns when it fell
  // due. Firings that fell due between it and `now` are dropped.
  std::optional<time_point> take(time_point now);

  // t + d, held at time_point::max() (or min()) where the sum would leave the clock's range.
  static time_point addClamped(time_point t, duration d);

 private:
  bool running_ = false;
  time_point origin_{};
  duration period_{};
  time_point next_{};  // earliest firing not yet delivered or dropped
};

// A tick time in the form the agent logs it: local date and time with the
// fraction of a second (trailing zeros dropped), numeric zone offset, zone
// abbreviation and the monotonic reading since the process started:
// "2026-12-16 01:02:03.123456789 +0000 UTC m=+1.234567890".
std::string tickTimeText(Ticker::time_point due);
// The same form for a given wall time and monotonic reading, in the local zone.
std::string timeText(std::chrono::system_clock::time_point wall, std::chrono::nanoseconds mono);

}  // namespace ostrell::exec
