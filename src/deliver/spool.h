#pragma once
// The spool: the durable, ordered queue of results whose NSCA-NG session
// failed, per destination in the order they were made, until their server
// takes them again. It knows nothing of senders: the router's replay
// (deliver/replay.h) decides when a queue is tried and takes from it.
// Bounded by size and age: above either bound the oldest results are
// dropped, and the count is logged at most once a period. Only a directory
// and file the agent's own user alone may change are used.
//
// Opened by the supervisor and kept for the whole agent run, across
// reloads; the router holds it. Loop thread only: every call runs on the
// executor given to open().

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/spool_defaults.h"
#include "base/unique_fd.h"
#include "deliver/destination.h"
#include "deliver/store.h"
#include "log/logger.h"

namespace ostrell::deliver {

inline constexpr const char* kLockName = "spool.lock";

struct SpoolSettings {
  std::string dir;  // absolute; created 0700 when missing
  uint64_t maxSize = spool::kDefaultMaxSize;
  int64_t maxAgeNs = spool::kDefaultMaxAgeNs;
  // `ReplayRate`: queued results replayed per second to each destination,
  // so a fleet's backlog reaches the core at a rate it takes beside the new
  // results. Zero: as fast as the server takes them.
  double replayRate = 0;
  // `Replay = "newest"`: of the queued results made more than
  // `ReplayAllWithin` (seconds) ago, only the newest of each check is
  // replayed; the others are skipped, logged and counted. False: all.
  bool replayNewest = false;
  int64_t replayAllWithin = 600;
};

// What tests and the benchmark change; the agent uses the defaults.
struct SpoolTuning {
  std::chrono::milliseconds dropLogEvery{60000};
  std::function<int64_t()> now;  // Unix seconds; empty: the system clock
};

class Spool : public std::enable_shared_from_this<Spool> {
 public:
  // Opens <dir>/spool.db and holds the directory's lock for as long as the
  // spool lives. A file that cannot be opened or is damaged is moved aside
  // (logged at error) and a fresh one started. Null, logged, when no spool
  // can be had at all: a directory or file that another user may change or
  // that is a link, a directory another agent's spool holds, or no usable
  // file. The agent then runs without one.
  static std::shared_ptr<Spool> open(asio::any_io_executor ex, SpoolSettings s, log::Logger& log, SpoolTuning t = {});
  ~Spool();

  const SpoolSettings& settings() const { return settings_; }
  void setBounds(uint64_t maxSize, int64_t maxAgeNs);
  void setReplay(double perSecond, bool newest, int64_t allWithin) {
    settings_.replayRate = perSecond;
    settings_.replayNewest = newest;
    settings_.replayAllWithin = allWithin;
  }
  // Results waiting for the destination; a new one must queue behind them.
  int64_t queued(const Dest& d) const;
  // When the destination's oldest waiting result was made (Unix seconds).
  std::optional<int64_t> oldestMade(const Dest& d) const;
  // Results waiting, per destination.
  const std::map<Dest, int64_t>& counts() const;
  // Results dropped by the bounds since the spool was opened.
  int64_t droppedSoFar() const { return droppedSoFar_; }
  // Queues a finished result line. An error (logged) means the line could
  // not be stored.
  Result<> add(const Dest& d, std::string line);
  // Whether there is a file to keep the queue in. A file deleted or replaced
  // while in use is noticed here, and its queue carried over to a fresh file.
  bool hasFile();
  // Up to `n` of the destination's oldest results, once those beyond the
  // bounds are dropped.
  Result<std::vector<Item>> oldest(const Dest& d, size_t n);
  // Of the destination's results made before `before` (Unix seconds),
  // drops all but the newest of each check; returns how many went.
  Result<int64_t> thin(const Dest& d, int64_t before);
  // Takes results out of the queue (delivered or refused); the file gives
  // its space back once the queue is empty.
  Result<> remove(const Dest& d, const std::vector<Item>& items);
  // Unix seconds, by SpoolTuning's clock.
  int64_t now() const;
  // Logs the drops not yet logged; no timer is left running.
  void stop();

 private:
  Spool(asio::any_io_executor ex, SpoolSettings s, log::Logger& log, SpoolTuning t, UniqueFd dir, UniqueFd lock,
        std::unique_ptr<Store> store);
  void shrinkIfEmpty();
  void enforceBounds();
  void noteDropped(int64_t n);
  void flushDrops();

  asio::any_io_executor ex_;
  SpoolSettings settings_;
  log::Logger& log_;
  SpoolTuning tuning_;
  UniqueFd dirFd_;
  UniqueFd lockFd_;               // its lock keeps a second agent off the directory
  std::unique_ptr<Store> store_;  // null once a replaced file could not be followed by a fresh one
  bool stopped_ = false;
  int64_t dropped_ = 0;  // not yet logged
  int64_t droppedSoFar_ = 0;
  std::optional<std::chrono::steady_clock::time_point> lastDropLog_;
  asio::steady_timer dropTimer_;
  bool dropTimerArmed_ = false;
};

}  // namespace ostrell::deliver
