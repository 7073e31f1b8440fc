#include "schedule/ticker.h"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>

namespace ostrell::exec {

namespace {
// The monotonic reading of logged times counts from process start, as close to
// it as static initialisation gets.
const Ticker::time_point processStart = Ticker::clock::now();
}  // namespace

// t + d, held at the clock's ends instead of wrapping past them: a firing
// beyond the last time the clock can tell stays there, never due.
Ticker::time_point Ticker::addClamped(time_point t, duration d) {
  using rep = duration::rep;
  const rep a = t.time_since_epoch().count(), b = d.count();
  rep sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? time_point::max() : time_point::min();
  return time_point(duration(sum));
}

void Ticker::start(time_point now, duration period) {
  running_ = true;
  origin_ = now;
  period_ = period;
  next_ = addClamped(now, period);
}

void Ticker::startAt(time_point first, duration period) {
  running_ = true;
  origin_ = addClamped(first, -period);
  period_ = period;
  next_ = first;
}

Ticker::time_point Ticker::nextDue() const { return running_ ? next_ : time_point::max(); }

std::optional<Ticker::time_point> Ticker::take(time_point now) {
  if (!running_ || next_ > now) return std::nullopt;
  time_point due = next_;
  // Every firing up to now found the slot full and was dropped; the next one
  // to deliver is the first after now.
  // That is now plus what is left of the current period; the span from
  // origin to now fits an unsigned count where a signed one may overflow.
  const auto elapsed =
      static_cast<uint64_t>(now.time_since_epoch().count()) - static_cast<uint64_t>(origin_.time_since_epoch().count());
  const auto period = static_cast<uint64_t>(period_.count());
  next_ = addClamped(now, duration(static_cast<duration::rep>(period - elapsed % period)));
  return due;
}

std::string timeText(std::chrono::system_clock::time_point wall, std::chrono::nanoseconds mono) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(wall.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string f = fmt::format("{:09}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  out += fmt::format(" {}{:02}{:02}", sign, off / 3600, (off % 3600) / 60);
  // A zone without an abbreviation shows its offset again: "+0530 +0530".
  std::string zone = tm.tm_zone && *tm.tm_zone ? tm.tm_zone : out.substr(out.size() - 5);
  out += " " + zone;
  auto m = mono.count();
  char msign = m < 0 ? '-' : '+';
  if (m < 0) m = -m;
  out += fmt::format(" m={}{}.{:09}", msign, m / 1'000'000'000, m % 1'000'000'000);
  return out;
}

std::string tickTimeText(Ticker::time_point due) {
  auto now = Ticker::clock::now();
  auto wall =
      std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(now - due);
  return timeText(wall, std::chrono::duration_cast<std::chrono::nanoseconds>(due - processStart));
}

}  // namespace ostrell::exec
