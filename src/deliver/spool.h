#pragma once
// The spool: results whose NSCA-NG session failed wait here, in the order
// they were made, until their server takes them again. One replay per
// destination drains its queue oldest first, a batch at a time through the
// destination's sender (several results per session), and backs off while
// the server stays unreachable. Bounded by size and age:
// above either bound the oldest results are dropped, and the count is logged
// at most once a period.
//
// Owned by the supervisor for the whole agent run, across reloads; runners
// hold a reference. Loop thread only: every call and every sender runs on
// the executor given to open().

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/error.h"
#include "base/spool_defaults.h"
#include "base/unique_fd.h"
#include "deliver/sender.h"
#include "deliver/store.h"
#include "log/logger.h"
#include "nsca/client.h"
#include "nsca/destination.h"

namespace ostrell::spool {

inline constexpr size_t kMaxBatch = 100;  // results per replay session
inline constexpr const char* kLockName = "spool.lock";

struct Settings {
  std::string dir;  // absolute; created 0700 when missing
  uint64_t maxSize = kDefaultMaxSize;
  int64_t maxAgeNs = kDefaultMaxAgeNs;
};

// What tests and the benchmark change; the agent uses the defaults.
struct Tuning {
  std::chrono::milliseconds backoffMin{1000};
  std::chrono::milliseconds backoffMax{60000};
  size_t batch = kMaxBatch;
  std::chrono::milliseconds dropLogEvery{60000};
  nsca::ClientOptions client;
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
  static std::shared_ptr<Spool> open(asio::any_io_executor ex, Settings s, log::Logger& log, Tuning t = {});
  ~Spool();

  const Settings& settings() const { return settings_; }
  void setBounds(uint64_t maxSize, int64_t maxAgeNs);
  // The key and key-log switch for a destination's sessions (never stored).
  // Starts the destination's sender when results wait for it.
  void know(const Dest& d, SessionKey c);
  // Logs, once per destination, results that wait for a destination whose
  // key is unknown: no check of the configuration reports there.
  void unclaimed();
  // Results waiting for the destination; a new one must queue behind them.
  int64_t queued(const Dest& d) const;
  // When the destination's oldest waiting result was made (Unix seconds).
  std::optional<int64_t> oldestMade(const Dest& d) const;
  // How the destination's sender fares: when it last delivered queued
  // results (Unix seconds), and its sessions that failed since.
  struct SenderState {
    std::optional<int64_t> lastDelivered;
    int64_t failuresInRow = 0;
  };
  SenderState sender(const Dest& d) const;
  // Results dropped by the bounds since the spool was opened.
  int64_t droppedSoFar() const { return droppedSoFar_; }
  // Queues a finished result line. `afterFailure`: a session for it has just
  // failed, so the sender waits one back-off step before it tries. An error
  // (logged) means the line could not be stored.
  Result<> add(const Dest& d, const SessionKey& c, std::string line, bool afterFailure);
  // Senders end at their next step; what is queued stays for the next start.
  void stop();
  // Whether no sender is running (for tests).
  bool idle() const;
  // Where replays go: the sender of a destination, kept by the agent's
  // router. Unset (or null), the spool keeps senders of its own, a session
  // per batch with Tuning's client limits.
  using SenderFor = std::function<deliver::Sender&(const Dest&, const SessionKey&)>;
  void route(SenderFor senderFor) { senderFor_ = std::move(senderFor); }

 private:
  struct Replay;
  struct Batch;
  Spool(asio::any_io_executor ex, Settings s, log::Logger& log, Tuning t, UniqueFd dir, UniqueFd lock,
        std::unique_ptr<Store> store);
  // Whether there is a store to write to. A file deleted or replaced while
  // in use is noticed here, and its queue carried over to a fresh file.
  bool keepFile();
  void shrinkIfEmpty();
  void startReplay(const Dest& d, bool afterFailure);
  asio::awaitable<void> drain(std::shared_ptr<Spool> self, std::shared_ptr<Replay> lane);
  asio::awaitable<Batch> sendBatch(Replay& lane, const std::vector<Item>& items, const SessionKey& c);
  deliver::Sender& senderOf(const Dest& d, const SessionKey& c);
  std::chrono::milliseconds nextBackoff(Replay& lane) const;
  void enforceBounds();
  void noteDropped(int64_t n);
  void flushDrops();
  int64_t now() const;

  asio::any_io_executor ex_;
  Settings settings_;
  log::Logger& log_;
  Tuning tuning_;
  UniqueFd dirFd_;
  UniqueFd lockFd_;               // its lock keeps a second agent off the directory
  std::unique_ptr<Store> store_;  // null once a replaced file could not be followed by a fresh one
  std::map<Dest, SessionKey> creds_;
  std::map<Dest, std::shared_ptr<Replay>> replays_;
  SenderFor senderFor_;
  std::map<Dest, std::unique_ptr<deliver::Sender>> ownSenders_;  // without a router
  std::set<Dest> warnedUnclaimed_;
  bool stopped_ = false;
  int64_t dropped_ = 0;  // not yet logged
  int64_t droppedSoFar_ = 0;
  std::optional<std::chrono::steady_clock::time_point> lastDropLog_;
  asio::steady_timer dropTimer_;
  bool dropTimerArmed_ = false;
};

}  // namespace ostrell::spool
