#pragma once
// Which kept-open session a line goes on: the lane half of a sender
// (deliver/sender.h) with KeepAlive above zero. A lane is one kept-open
// session and the lines waiting for it; `sessions` lanes are kept, and a
// burst may open up to 64 more. A line waits behind one in flight on an
// open session rather than open a kept lane's session of its own. The
// picker keeps a key's lines on one lane, so they never pass each other,
// and weighs a long wait on the kept lanes against opening a further
// session, at the pace the sessions have shown.
//
// Owned by the destination's sender; the session loop (deliver/sender.cpp)
// runs each lane and tells the picker each exchange's and each opening's
// time. Loop thread only.

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/loop.h"
#include "deliver/delivery.h"
#include "deliver/settings.h"
#include "nsca/client.h"

namespace ostrell::deliver {

// A line waiting for a kept-open session, and the caller waiting for it.
struct Waiting {
  Waiting(const asio::any_io_executor& ex, std::string l, std::string k)
      : line(std::move(l)), key(std::move(k)), wake(ex) {}
  std::string line;
  std::string key;
  Delivery sent;
  bool done = false;
  Wakeup wake;  // notified when `sent` is set
};

// One kept-open session and the lines waiting for it.
struct Lane {
  explicit Lane(const asio::any_io_executor& ex) : idle(ex) {}
  std::deque<std::shared_ptr<Waiting>> queue;  // oldest first
  std::shared_ptr<Waiting> current;            // the line on its way
  std::unique_ptr<nsca::Client> session;       // when one is open
  size_t server = 0;                           // the server of the list it is on
  bool running = false;                        // its session loop runs
  Wakeup idle;                                 // KeepAlive without a line; notified by a line or close()
  size_t load() const { return queue.size() + (current ? 1 : 0); }
};

// The least of recent times: the agent's own loop (starting checks)
// stretches a single exchange at times, while the round trip is what a
// fresh session saves.
class Least {
 public:
  using Ms = std::chrono::duration<double, std::milli>;
  void note(Ms took);
  std::optional<Ms> value() const;

 private:
  std::optional<Ms> est_, cur_;
  int n_ = 0;
};

class LanePicker {
 public:
  LanePicker(asio::any_io_executor ex, const Settings& settings);

  // The lane for a line of `key`: the one its earlier lines wait on; else,
  // of the kept lanes, an open session with nothing to do; else a lane with
  // no session yet; else the one with the fewest lines waiting; and when
  // that one would make the line wait too long (`overflowAt`), a burst lane.
  // Null: a session of the line's own. The line is bound to the lane until
  // `answered`.
  Lane* pick(const std::string& key);
  // A line of `key` has its answer: a key with none left waiting is free.
  void answered(const std::string& key);

  void noteExchange(Least::Ms took) { exchangeTook_.note(took); }
  void noteOpen(Least::Ms took) { openTook_.note(took); }

  const std::vector<std::unique_ptr<Lane>>& lanes() const { return lanes_; }

 private:
  Lane& laneFor(std::string_view key);
  Lane* burstLane();
  bool overflows(const Lane& lane) const;

  asio::any_io_executor ex_;
  const Settings& settings_;
  // The kept lanes first (settings.sessions), then those a burst opened.
  size_t kept_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  // Each key with lines not yet answered, and the lane they wait on: its
  // next line joins them there, so one key's lines never pass each other.
  struct Bound {
    Lane* lane;
    size_t waiting;
  };
  std::map<std::string, Bound, std::less<>> keys_;
  // The pace the sessions have shown: a PUSH exchange on a kept session,
  // and opening a session (connect and TLS), each the least of recent ones.
  Least exchangeTook_, openTook_;
};

}  // namespace ostrell::deliver
