#include "deliver/sender.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "base/loop.h"
#include "base/task.h"

// g++ 12 pairs asio's aligned frame allocation with the frame's sized delete
// and reports -Wmismatched-new-delete at the end of a coroutine; the pair is
// asio's own and matches (see nsca/client.cpp).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrell::deliver {

namespace {

// A line waiting for the kept-open session, and the caller waiting for it.
struct Waiting {
  Waiting(const asio::any_io_executor& ex, std::string l, std::string k)
      : line(std::move(l)), key(std::move(k)), wake(ex) {}
  std::string line;
  std::string key;
  Sent sent;
  bool done = false;
  Wakeup wake;  // notified when `sent` is set
};

// One kept-open session and the lines waiting for it.
struct Lane {
  explicit Lane(const asio::any_io_executor& ex) : idle(ex) {}
  std::deque<std::shared_ptr<Waiting>> queue;  // oldest first
  std::shared_ptr<Waiting> current;            // the line on its way
  std::unique_ptr<nsca::Client> session;       // when one is open
  bool running = false;                        // its keep() runs
  Wakeup idle;                                 // KeepAlive without a line; notified by a line or close()
  size_t load() const { return queue.size() + (current ? 1 : 0); }
};

}  // namespace

struct Sender::State {
  State(asio::any_io_executor e, Dest d, Credentials c, Settings s, log::Logger& l)
      : ex(std::move(e)), dest(std::move(d)), creds(std::move(c)), settings(std::move(s)), log(&l), running(ex) {
    const size_t n = std::max<size_t>(settings.sessions, 1);
    for (size_t i = 0; i < n; ++i) lanes.push_back(std::make_unique<Lane>(ex));
  }

  asio::any_io_executor ex;
  Dest dest;
  Credentials creds;
  Settings settings;
  log::Logger* log;

  std::vector<std::unique_ptr<Lane>> lanes;  // at most settings.sessions sessions at once
  // Each key with lines not yet answered, and the lane they wait on: its
  // next line joins them there, so one key's lines never pass each other.
  struct Bound {
    Lane* lane;
    size_t waiting;
  };
  std::map<std::string, Bound, std::less<>> keys;
  bool closing = false;  // close() waits for every keep() to end
  WaitGroup running;     // the lanes whose keep() runs

  // The lane for a line of `key`: the one its earlier lines wait on; else
  // an open session with nothing to do; else a lane with no session yet;
  // else the one with the fewest lines waiting.
  Lane& laneFor(std::string_view key) {
    if (auto it = keys.find(key); it != keys.end()) return *it->second.lane;
    for (auto& l : lanes)
      if (l->session && l->load() == 0) return *l;
    for (auto& l : lanes)
      if (!l->running) return *l;
    Lane* best = lanes.front().get();
    for (auto& l : lanes)
      if (l->load() < best->load()) best = l.get();
    return *best;
  }

  asio::awaitable<Result<std::unique_ptr<nsca::Client>>> open() {
    // The lines are finished, host names included; the session's own host
    // identifier is not used.
    auto c = co_await nsca::Client::NewClient(ex, "", dest.identity, dest.server, dest.port, creds.psk, log,
                                              creds.keylog, settings.client);
    if (c) log->debug("deliver.Sender: Opened session '{}' to {}.", (*c)->sessIdText(), dest.text());
    co_return c;
  }

  static Sent outcomeOf(const nsca::Ack& ack) {
    if (!ack.err) return Sent{Outcome::Delivered, std::nullopt, std::nullopt};
    return Sent{ack.refused ? Outcome::Refused : Outcome::Failed, ack.err, std::nullopt};
  }

  // A line on a session of its own: MOIN, PUSH, QUIT, as a session per
  // result always went. A session that failed goes without QUIT.
  asio::awaitable<Sent> sendAlone(std::string line) {
    auto c = co_await open();
    if (!c) co_return Sent{Outcome::Failed, std::move(c.error()), std::nullopt};
    nsca::Ack ack = co_await (*c)->PushLine(std::move(line));
    Sent sent = outcomeOf(ack);
    if (ack.err && !ack.refused) co_return sent;
    nsca::Ack quit = co_await (*c)->Quit();
    if (quit.err) sent.endErr = quit.err;
    co_return sent;
  }

  // A line on a lane's kept-open session. A session found ended, or one that
  // fails the PUSH itself after carrying earlier lines, was ended by the
  // server while idle (the PUSH never reached it): the line goes once more
  // on a fresh session. A session that took the PUSH and then failed is
  // not retried, since the server may have the line already.
  // `connectFailed` tells that no session could be opened at all.
  asio::awaitable<Sent> sendKept(Lane& lane, std::string line, bool& connectFailed) {
    connectFailed = false;
    if (lane.session && lane.session->idleEnded()) {
      log->debug("deliver.Sender: Session '{}' to {} was ended by the server; opening a fresh one.",
                 lane.session->sessIdText(), dest.text());
      lane.session.reset();
    }
    bool reused = lane.session != nullptr;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!lane.session) {
        auto c = co_await open();
        if (!c) {
          connectFailed = true;
          co_return Sent{Outcome::Failed, std::move(c.error()), std::nullopt};
        }
        lane.session = std::move(*c);
      }
      nsca::Ack ack = co_await lane.session->PushLine(line);
      if (ack.err && !ack.refused) {
        const bool stale = reused && !ack.ok;
        if (stale)
          log->debug(
              "deliver.Sender: Session '{}' to {} failed its first exchange after a pause; sending again on "
              "a fresh one: {}",
              lane.session->sessIdText(), dest.text(), ack.err->text());
        lane.session.reset();  // a failed session goes without QUIT
        if (stale && attempt == 0) {
          reused = false;
          continue;
        }
      }
      co_return outcomeOf(ack);
    }
    co_return Sent{Outcome::Failed, Error("deliver: unreachable"), std::nullopt};
  }

  asio::awaitable<void> endSession(Lane& lane) {
    std::unique_ptr<nsca::Client> c = std::move(lane.session);
    nsca::Ack quit = co_await c->Quit();
    if (quit.err)
      log->warning("deliver.Sender: Ending session '{}' to {} failed: {}", c->sessIdText(), dest.text(),
                   quit.err->text());
    else
      log->debug("deliver.Sender: Ended session '{}' to {}.", c->sessIdText(), dest.text());
  }

  void finish(Waiting& w, Sent s) {
    if (auto it = keys.find(w.key); it != keys.end() && --it->second.waiting == 0) keys.erase(it);
    w.sent = std::move(s);
    w.done = true;
    w.wake.notify();
  }

  void start(const std::shared_ptr<State>& st, Lane& lane) {
    lane.running = true;
    running.add();
    Lane* l = &lane;
    spawnTask(
        ex, "sender for " + dest.text(), [log = log](const Error& e) { log->error("deliver.Sender: {}", e.text()); },
        keep(st, l), [st, l](Result<> r) { st->ended(*l, r); });
  }

  // A lane's coroutine ended. It ends on its own with nothing left to send;
  // ended by an exception, it fails what it held, so no caller waits for ever.
  void ended(Lane& lane, const Result<>& r) {
    if (!r) {
      Sent lost{Outcome::Failed, Error("deliver: the sender for " + dest.text() + " failed: " + r.error().text()),
                std::nullopt};
      lane.session.reset();
      if (lane.current) finish(*std::exchange(lane.current, nullptr), lost);
      while (!lane.queue.empty()) {
        finish(*lane.queue.front(), lost);
        lane.queue.pop_front();
      }
    }
    lane.running = false;
    running.done();
  }

  // A lane's coroutine: sends its waiting lines in order, then holds the
  // session for KeepAlive and ends it with QUIT.
  static asio::awaitable<void> keep(std::shared_ptr<State> st, Lane* lane) {
    for (;;) {
      while (!lane->queue.empty()) {
        lane->current = std::move(lane->queue.front());
        lane->queue.pop_front();
        bool connectFailed = false;
        Sent s = co_await st->sendKept(*lane, lane->current->line, connectFailed);
        std::shared_ptr<Waiting> w = std::exchange(lane->current, nullptr);
        // The lines behind it waited on the same connection attempt; each
        // trying its own would hold the last one a connect limit per line.
        if (connectFailed) {
          while (!lane->queue.empty()) {
            st->finish(*lane->queue.front(), s);
            lane->queue.pop_front();
          }
        }
        st->finish(*w, std::move(s));
      }
      if (lane->session && !st->closing) {
        co_await lane->idle.wait(std::chrono::steady_clock::now() + st->settings.keepAlive);
        if (!lane->queue.empty()) continue;
      }
      if (lane->session) co_await st->endSession(*lane);
      if (lane->queue.empty()) break;  // else lines came during the QUIT: a fresh session takes them
    }
  }
};

Sender::Sender(asio::any_io_executor ex, Dest dest, Credentials creds, Settings settings, log::Logger& log)
    : st_(std::make_shared<State>(std::move(ex), std::move(dest), std::move(creds), std::move(settings), log)) {}

Sender::~Sender() {
  st_->closing = true;
  for (auto& l : st_->lanes) l->idle.notify();
}

const Dest& Sender::dest() const { return st_->dest; }

asio::awaitable<Sent> Sender::send(std::string line, std::string key) {
  std::shared_ptr<State> st = st_;
  if (st->settings.keepAlive.count() <= 0) co_return co_await st->sendAlone(std::move(line));
  auto w = std::make_shared<Waiting>(st->ex, std::move(line), std::move(key));
  Lane& lane = st->laneFor(w->key);
  if (!w->key.empty()) {
    auto [it, added] = st->keys.try_emplace(w->key, State::Bound{&lane, 0});
    ++it->second.waiting;
  }
  lane.queue.push_back(w);
  if (lane.running)
    lane.idle.notify();
  else
    st->start(st, lane);
  while (!w->done) co_await w->wake.wait();
  co_return std::move(w->sent);
}

asio::awaitable<void> Sender::close() {
  std::shared_ptr<State> st = st_;
  if (st->running.count() == 0) co_return;
  st->closing = true;
  for (auto& l : st->lanes) l->idle.notify();
  co_await st->running.wait();
  st->closing = false;
}

}  // namespace ostrell::deliver

#pragma GCC diagnostic pop
