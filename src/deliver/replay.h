#pragma once
// The replay of the spool: one drain per destination sends its queued
// results, oldest first, a batch at a time through the destination's sender
// (several results per session), and backs off while the server stays
// unreachable. It decides when the queue is tried again; the spool only
// keeps the queue. A drain ends when its queue is empty and starts again
// when a result queues or its key becomes known.
//
// Owned by the router (deliver/router.h), which it asks for the sender of a
// destination; the router stops it before it goes. Loop thread only.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "deliver/jitter.h"
#include "deliver/sender.h"
#include "deliver/spool.h"
#include "log/logger.h"

namespace ostrell::deliver {

class Router;

inline constexpr size_t kMaxBatch = 100;  // results per replay session

// What tests and the benchmark change; the agent uses the defaults.
struct ReplayTuning {
  std::chrono::milliseconds backoffMin{1000};
  std::chrono::milliseconds backoffMax{60000};
  size_t batch = kMaxBatch;
  // Each wait is uniform between zero and its back-off step (full jitter),
  // so a fleet that lost one server does not come back in one second.
  // Off: each wait is the whole step (tests that need its lower bound).
  bool jitter = true;
  std::optional<uint64_t> jitterSeed;  // set: a fixed seed (tests)
  // A new result queued while the drain waits out a back-off ends the wait
  // once this long (drawn between half of it and all of it) has passed
  // since the last try, so a server that is back is noticed within seconds
  // however far the back-off has grown, while a fleet does not try more
  // often than its results come. Zero: never (tests).
  std::chrono::milliseconds retryOnNewAfter{5000};
};

// How a destination's replay fares (for `ostrell status`): when it last
// delivered queued results (Unix seconds), and its sessions that failed
// since.
struct ReplayState {
  std::optional<int64_t> lastDelivered;
  int64_t failuresInRow = 0;
  int64_t skipped = 0;  // by `Replay = "newest"`, since the agent started
};

class Replay : public std::enable_shared_from_this<Replay> {
 public:
  Replay(asio::any_io_executor ex, Router& router, std::shared_ptr<deliver::Spool> sp, log::Logger& log,
         ReplayTuning t);
  ~Replay();

  deliver::Spool& spool() const { return *spool_; }
  // The key and key-log switch for a destination's sessions (never stored).
  // Starts its drain when results wait for it.
  void know(const Dest& d, SessionKey c);
  // A result of `d` was queued. `afterFailure`: a session for it has just
  // failed, so the drain waits one back-off step before it tries.
  void queued(const Dest& d, const SessionKey& c, bool afterFailure);
  // Logs, once per destination, results that wait for a destination whose
  // key is unknown: no check of the configuration reports there.
  void unclaimed();
  ReplayState state(const Dest& d) const;
  // Drains end at their next step; what is queued stays for the next start.
  void stop();
  // Whether no drain is running.
  bool idle() const;

 private:
  struct Drain;
  struct Batch;
  void start(const Dest& d, bool afterFailure);
  asio::awaitable<void> drain(std::shared_ptr<Replay> self, std::shared_ptr<Drain> dr);
  asio::awaitable<Batch> sendBatch(Drain& dr, const std::vector<deliver::Item>& items, const SessionKey& c);
  std::chrono::milliseconds nextBackoff(Drain& dr);
  // Replay = "newest": skips all but the newest result of each check among
  // the old ones, and counts them.
  void thinOld(Drain& dr);

  asio::any_io_executor ex_;
  Router& router_;
  std::shared_ptr<deliver::Spool> spool_;
  log::Logger& log_;
  ReplayTuning tuning_;
  Jitter jitter_;
  std::map<Dest, SessionKey> creds_;
  std::map<Dest, std::shared_ptr<Drain>> drains_;
  std::set<Dest> warnedUnclaimed_;
  bool stopped_ = false;
};

}  // namespace ostrell::deliver
