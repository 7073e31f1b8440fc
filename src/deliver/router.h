#pragma once
// The one road of every finished result line: the runs' reports, the health
// result and `--run` hand their lines here. The router keeps a sender per
// destination (deliver/sender.h) and, when the agent has one, the spool
// (deliver/spool.h) with its replay (deliver/replay.h), which sends the
// queue through the same senders: while results wait in the spool for a
// destination a new one queues behind them, and a line whose session fails
// is queued there, so a destination's results reach it in the order they
// were made. A key's
// line waits for the outcome of that key's line still on its way (a run of
// the check's previous generation, still reporting across a reload), so it
// can neither overtake it nor slip past it into the spool.
//
// Owned by the supervisor for the whole agent run, across reloads. Loop
// thread only.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/loop.h"
#include "deliver/api_sender.h"
#include "deliver/delivery.h"
#include "deliver/replay.h"
#include "deliver/sender.h"
#include "deliver/spool.h"
#include "log/logger.h"

namespace ostrell::deliver {

class Router {
 public:
  Router(asio::any_io_executor ex, log::Logger& log, Settings settings = {}, ReplayTuning replay = {});
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // New settings from a reload: senders with others are replaced as they are
  // next used (their kept-open sessions end on their own).
  void configure(Settings settings);
  const Settings& settings() const { return settings_; }
  // The spool lines wait in while their server is away; null: none. Its
  // replay goes through the same senders.
  void useSpool(std::shared_ptr<deliver::Spool> sp);
  deliver::Spool* spool() const { return spool_.get(); }
  // The key of a destination's sessions, so that results queued by an
  // earlier run leave before its first new line; then logs those that wait
  // for a destination no key was given for (see Replay).
  void know(const Dest& d, const SessionKey& c);
  void unclaimed();
  // How the replay of a destination's queue fares (for `ostrell status`).
  ReplayState replayState(const Dest& d) const;
  // Ends the replay and the spool's timers; what is queued stays for the
  // next start.
  void stopReplay();
  // Whether no replay is running (for tests and the benchmark).
  bool replayIdle() const;

  // The sender of a destination, made when first asked; a new key makes a
  // new one.
  Sender& sender(const Dest& d, const SessionKey& c);
  // `CreateMissing` for the Icinga 2 destination `d`: what its unknown
  // objects are created from; null: none are.
  void creating(const Dest& d, std::shared_ptr<const Creation> c);
  // Lines in order through the sender of `d`, whichever its kind: the
  // replay's road.
  asio::awaitable<SentSeries> sendAll(Dest d, SessionKey c, std::vector<std::string> lines, std::function<bool()> stop);
  // The server of `d` that its lines go to now (after a failover, not the
  // first of the list); the first before any line has gone there.
  std::string serverInUse(const Dest& d) const;

  // Sends a finished result line (time stamp and line feed included) and
  // tells what became of it: never Failed, which the spool settles as
  // Queued, or else Lost. `key` (the check's name) keeps a check's lines in
  // order across sessions.
  asio::awaitable<Delivery> deliver(Dest d, SessionKey c, std::string line, std::string key);

  // Ends every kept-open session with QUIT and returns when they are closed.
  asio::awaitable<void> close();

 private:
  asio::awaitable<Delivery> route(Dest d, SessionKey c, std::string line, std::string key);

  struct Entry {
    SessionKey creds;
    Settings settings;
    std::unique_ptr<Sender> sender;
  };
  asio::any_io_executor ex_;
  log::Logger& log_;
  Settings settings_;
  ReplayTuning replayTuning_;
  std::shared_ptr<deliver::Spool> spool_;
  std::shared_ptr<Replay> replay_;  // with the spool
  std::map<Dest, Entry> senders_;
  // Icinga 2 destinations (Dest::api), each with the settings it was made
  // from; new settings make a new one.
  struct ApiEntry {
    std::shared_ptr<const icinga::ClientSettings> settings;
    std::unique_ptr<ApiSender> sender;
  };
  std::map<Dest, ApiEntry> apiSenders_;
  std::map<Dest, std::shared_ptr<const Creation>> creations_;
  ApiSender& apiSender(const Dest& d, const SessionKey& c);
  // The keys with a line on its way, per destination; later lines of the
  // key wait for it.
  std::map<std::pair<Dest, std::string>, std::shared_ptr<WaitGroup>> inFlight_;
};

}  // namespace ostrell::deliver
