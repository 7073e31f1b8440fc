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
#include "nsca/lookup.h"

// g++ 12 pairs asio's aligned frame allocation with the frame's sized delete
// and reports -Wmismatched-new-delete at the end of a coroutine; the pair is
// asio's own and matches (see nsca/client.cpp).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrell::deliver {

namespace {

// The least PUSH exchange (two round trips) at which a burst may overflow to
// further sessions.
constexpr std::chrono::duration<double, std::milli> kOverflowRoundTrip{4.0};
// How many sessions beyond `sessions` a burst may open at once. Each carries
// the burst's next overflowing lines too, so a burst pays a handshake per
// session rather than per line; past them a line goes on a session of its
// own.
constexpr size_t kMaxBurstLanes = 64;

// A line waiting for the kept-open session, and the caller waiting for it.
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
  bool running = false;                        // its keep() runs
  Wakeup idle;                                 // KeepAlive without a line; notified by a line or close()
  size_t load() const { return queue.size() + (current ? 1 : 0); }
};

}  // namespace

struct Sender::State {
  State(asio::any_io_executor e, Dest d, Credentials c, Settings s, log::Logger& l)
      : ex(std::move(e)), dest(std::move(d)), creds(std::move(c)), settings(std::move(s)), log(&l), running(ex) {
    for (size_t i = 0; i < kept; ++i) lanes.push_back(std::make_unique<Lane>(ex));
    for (size_t from = 0;;) {
      const size_t comma = dest.server.find(',', from);
      servers.push_back(dest.server.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
    // Each name's addresses are kept and looked up on a thread of their own,
    // so a slow name server holds neither another destination nor, past
    // the connect limit, a run or a stop.
    for (const std::string& name : servers) lookups.push_back(std::make_unique<nsca::Lookup>(ex, name, dest.port));
  }

  asio::any_io_executor ex;
  Dest dest;
  Credentials creds;
  Settings settings;
  log::Logger* log;

  std::vector<std::string> servers;  // in the order they are tried; one for most destinations
  std::vector<std::unique_ptr<nsca::Lookup>> lookups;  // one per server
  size_t at = 0;                     // the server that takes the lines now
  std::chrono::steady_clock::time_point lastReturn;  // on a later server: when the first was last tried

  // The kept lanes first (settings.sessions), then those a burst opened.
  size_t kept = std::max<size_t>(settings.sessions, 1);
  std::vector<std::unique_ptr<Lane>> lanes;
  // Each key with lines not yet answered, and the lane they wait on: its
  // next line joins them there, so one key's lines never pass each other.
  struct Bound {
    Lane* lane;
    size_t waiting;
  };
  std::map<std::string, Bound, std::less<>> keys;
  bool closing = false;  // close() waits for every keep() to end
  WaitGroup running;     // the lanes whose keep() runs

  // The lane for a line of `key`: the one its earlier lines wait on; else,
  // of the kept lanes, an open session with nothing to do; else a lane with
  // no session yet; else the one with the fewest lines waiting. A steady
  // flow stays on the kept lanes; those a burst opened end when it is over.
  Lane& laneFor(std::string_view key) {
    if (auto it = keys.find(key); it != keys.end()) return *it->second.lane;
    for (size_t i = 0; i < kept; ++i)
      if (lanes[i]->session && lanes[i]->load() == 0) return *lanes[i];
    for (size_t i = 0; i < kept; ++i)
      if (!lanes[i]->running) return *lanes[i];
    Lane* best = lanes.front().get();
    for (size_t i = 0; i < kept; ++i)
      if (lanes[i]->load() < best->load()) best = lanes[i].get();
    return *best;
  }

  // Where a line goes that would wait too long on the kept lanes: an open
  // burst session with nothing to do, else the burst lane with the fewest
  // lines when waiting there is not too long as well, else a new burst lane
  // while there may be more. Null: a session of the line's own.
  Lane* burstLane() {
    Lane* best = nullptr;
    for (size_t i = kept; i < lanes.size(); ++i) {
      Lane* l = lanes[i].get();
      if (l->session && l->load() == 0) return l;
      if (!best || l->load() < best->load()) best = l;
    }
    if (best && !overflows(*best)) return best;
    if (lanes.size() - kept >= kMaxBurstLanes) return nullptr;
    lanes.push_back(std::make_unique<Lane>(ex));
    return lanes.back().get();
  }

  asio::awaitable<Result<std::unique_ptr<nsca::Client>>> openOn(size_t i) {
    const auto began = std::chrono::steady_clock::now();
    // The lines are finished, host names included; the session's own host
    // identifier is not used.
    nsca::ClientOptions opts = settings.client;
    opts.lookup = lookups[i].get();
    auto c = co_await nsca::Client::NewClient(ex, "", dest.identity, servers[i], dest.port, creds.psk, log,
                                              creds.keylog, std::move(opts));
    if (c) {
      note(openTook, std::chrono::steady_clock::now() - began);
      log->debug("deliver.Sender: Opened session '{}' to {}.", (*c)->sessIdText(), dest.text());
    }
    co_return c;
  }

  // Server `i` failed a session: the next one of the list takes the lines.
  void failedOn(size_t i, const Error& e) {
    if (servers.size() < 2 || i != at) return;
    if (i == 0) lastReturn = std::chrono::steady_clock::now();
    at = (i + 1) % servers.size();
    log->warning("deliver.Sender: {} failed for {}; its results go to {} now: {}", servers[i], dest.text(),
                 servers[at], e.text());
  }

  struct Opened {
    std::unique_ptr<nsca::Client> client;
    size_t server = 0;
  };

  // A session on the server that takes the lines now, else on each other
  // one in turn. On a later server, the first is tried again once every
  // returnEvery.
  // The pace the sessions have shown: a PUSH exchange on a kept session, and
  // opening a session (connect and TLS), each the least of recent ones. The
  // least, since the agent's own loop (starting checks) stretches a single
  // exchange at times, while the round trip is what a fresh session saves.
  using Ms = std::chrono::duration<double, std::milli>;
  struct Least {
    std::optional<Ms> est, cur;
    int n = 0;
    void note(Ms took) {
      cur = cur ? std::min(*cur, took) : took;
      if (++n < 32) return;
      est = cur;
      cur.reset();
      n = 0;
    }
    std::optional<Ms> value() const {
      if (est && cur) return std::min(*est, *cur);
      return est ? est : cur;
    }
  };
  Least exchangeTook, openTook;
  static void note(Least& l, Ms took) { l.note(took); }

  // Whether a line that would join `lane` is sooner on a fresh session:
  // only with a real round trip (on a near network the kept sessions keep up
  // and a handshake is dearer than the wait) and when the lines ahead take
  // longer than opening a session does.
  bool overflows(const Lane& lane) const {
    const size_t ahead = lane.load();
    if (settings.overflowAt == 0 || ahead < settings.overflowAt) return false;
    if (settings.overflowByCount) return true;
    const auto ex = exchangeTook.value(), op = openTook.value();
    if (!ex || !op || *ex < kOverflowRoundTrip) return false;
    return *ex * static_cast<double>(ahead) > *op;
  }

  bool returnDue() const {
    return servers.size() > 1 && at != 0 && std::chrono::steady_clock::now() - lastReturn >= settings.returnEvery;
  }

  asio::awaitable<Result<Opened>> open() {
    const size_t n = servers.size();
    if (returnDue()) {
      lastReturn = std::chrono::steady_clock::now();
      auto c = co_await openOn(0);
      if (c) {
        log->info("deliver.Sender: {} answers again; the results for {} go there again.", servers[0], dest.text());
        at = 0;
        co_return Opened{std::move(*c), 0};
      }
    }
    const size_t first = at;
    std::optional<Error> only;
    std::string all;
    for (size_t k = 0; k < n; ++k) {
      const size_t i = (first + k) % n;
      auto c = co_await openOn(i);
      if (c) co_return Opened{std::move(*c), i};
      all += fmt::format("{}{}: {}", all.empty() ? "" : "\n", servers[i], c.error().text());
      failedOn(i, c.error());
      if (n == 1) only = std::move(c.error());
    }
    co_return fail(only ? std::move(*only) : Error(all));
  }

  static Delivery fateOf(const nsca::Ack& ack, const nsca::Client& c) {
    Delivery s;
    s.session = c.sessIdText();
    if (!ack.err) {
      s.fate = Fate::Delivered;
      return s;
    }
    s.fate = ack.refused ? Fate::Refused : Fate::Failed;
    s.err = ack.err;
    return s;
  }

  static Delivery noSession(Error e) {
    Delivery s;
    s.err = std::move(e);
    s.noSession = true;
    return s;
  }

  // Whether a line whose session failed on server `i` goes to the next
  // server, having gone `moved` times already.
  bool moveOn(size_t i, const Error& e, size_t& moved) {
    if (servers.size() < 2 || moved + 1 >= servers.size()) return false;
    ++moved;
    failedOn(i, e);
    return true;
  }

  // A line on a session of its own: MOIN, PUSH, QUIT, as a session per
  // result always went. A session that failed goes without QUIT.
  asio::awaitable<Delivery> sendAlone(std::string line) {
    for (size_t moved = 0;;) {
      auto o = co_await open();
      if (!o) co_return noSession(std::move(o.error()));
      nsca::Client& c = *o->client;
      nsca::Ack ack = co_await c.PushLine(line);
      Delivery sent = fateOf(ack, c);
      if (ack.err && !ack.refused) {
        if (moveOn(o->server, *ack.err, moved)) continue;
        co_return sent;
      }
      nsca::Ack quit = co_await c.Quit();
      if (quit.err) sent.endErr = quit.err;
      sent.endAcked = quit.ok;
      co_return sent;
    }
  }

  // A line on a lane's kept-open session. A session found ended, or one that
  // fails the PUSH itself after carrying earlier lines, was ended by the
  // server while idle (the PUSH never reached it): the line goes once more
  // on a fresh session. A session that took the PUSH and then failed is
  // not retried on its server, since the server may have the line already.
  // `connectFailed` tells that no session could be opened at all.
  asio::awaitable<Delivery> sendKept(Lane& lane, std::string line, bool& connectFailed) {
    connectFailed = false;
    if (lane.session && lane.session->idleEnded()) {
      log->debug("deliver.Sender: Session '{}' to {} was ended by the server; opening a fresh one.",
                 lane.session->sessIdText(), dest.text());
      lane.session.reset();
    }
    // A session on another server than the one the lines go to now, or on a
    // later one when the first is due another try, ends here.
    if (lane.session && (lane.server != at || returnDue())) co_await endSession(lane);
    bool reused = lane.session != nullptr;
    bool retried = false;
    for (size_t moved = 0;;) {
      if (!lane.session) {
        auto o = co_await open();
        if (!o) {
          connectFailed = true;
          co_return noSession(std::move(o.error()));
        }
        lane.session = std::move(o->client);
        lane.server = o->server;
      }
      const auto began = std::chrono::steady_clock::now();
      nsca::Ack ack = co_await lane.session->PushLine(line, reused);
      if (!ack.err && reused) note(exchangeTook, std::chrono::steady_clock::now() - began);
      Delivery sent = fateOf(ack, *lane.session);
      if (ack.err && !ack.refused) {
        const bool stale = reused && !ack.ok;
        if (stale)
          log->debug(
              "deliver.Sender: Session '{}' to {} failed its first exchange after a pause; sending again on "
              "a fresh one: {}",
              lane.session->sessIdText(), dest.text(), ack.err->text());
        lane.session.reset();  // a failed session goes without QUIT
        reused = false;
        if (stale && !retried) {
          retried = true;
          continue;
        }
        if (moveOn(lane.server, *ack.err, moved)) continue;
      }
      co_return sent;
    }
  }

  // KeepAlive zero: the series on one session, ended with QUIT.
  asio::awaitable<SentSeries> sendSeriesAlone(std::vector<std::string> lines, const std::function<bool()>& stop) {
    SentSeries out;
    auto o = co_await open();
    if (!o) {
      out.sent.push_back(noSession(std::move(o.error())));
      co_return out;
    }
    nsca::Client& c = *o->client;
    for (std::string& line : lines) {
      if (stop && stop()) break;
      nsca::Ack ack = co_await c.PushLine(std::move(line));
      out.sent.push_back(fateOf(ack, c));
      if (ack.err && !ack.refused) {
        failedOn(o->server, *ack.err);
        co_return out;  // the session goes without QUIT
      }
    }
    nsca::Ack quit = co_await c.Quit();
    if (quit.err) out.endErr = quit.err;
    co_return out;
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

  void finish(Waiting& w, Delivery s) {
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
      Delivery lost;
      lost.err = Error("deliver: the sender for " + dest.text() + " failed: " + r.error().text());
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

  // The sender's own state is held for the whole send: the Sender may go
  // (a reload replaces it) while a line is on its way.
  static asio::awaitable<Delivery> sendOne(std::shared_ptr<State> st, std::string line, std::string key) {
    if (st->settings.keepAlive.count() <= 0) co_return co_await st->sendAlone(std::move(line));
    Lane* target = &st->laneFor(key);
    const bool bound = st->keys.count(key) > 0;
    if (!bound && st->overflows(*target)) {
      target = st->burstLane();
      if (!target) co_return co_await st->sendAlone(std::move(line));
    }
    Lane& lane = *target;
    auto w = std::make_shared<Waiting>(st->ex, std::move(line), std::move(key));
    if (!w->key.empty()) {
      auto [it, added] = st->keys.try_emplace(w->key, Bound{&lane, 0});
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

  static asio::awaitable<SentSeries> sendSeries(std::shared_ptr<State> st, std::vector<std::string> lines,
                                                std::function<bool()> stop) {
    if (st->settings.keepAlive.count() <= 0) co_return co_await st->sendSeriesAlone(std::move(lines), stop);
    // One key for the whole series: its lines keep their order on one lane.
    static const std::string kSeriesKey("\0series", 7);
    SentSeries out;
    for (std::string& line : lines) {
      if (stop && stop()) break;
      out.sent.push_back(co_await sendOne(st, std::move(line), kSeriesKey));
      if (out.sent.back().fate == Fate::Failed) break;
    }
    co_return out;
  }

  // A lane's coroutine: sends its waiting lines in order, then holds the
  // session for KeepAlive and ends it with QUIT.
  static asio::awaitable<void> keep(std::shared_ptr<State> st, Lane* lane) {
    for (;;) {
      while (!lane->queue.empty()) {
        lane->current = std::move(lane->queue.front());
        lane->queue.pop_front();
        bool connectFailed = false;
        Delivery s = co_await st->sendKept(*lane, lane->current->line, connectFailed);
        std::shared_ptr<Waiting> w = std::exchange(lane->current, nullptr);
        st->finish(*w, s);
        // The lines behind it waited on the same connection attempt; each
        // trying its own would hold the last one a connect limit per line.
        // They fail after it, so a spool queues them in the order they came.
        if (connectFailed) {
          while (!lane->queue.empty()) {
            st->finish(*lane->queue.front(), s);
            lane->queue.pop_front();
          }
        }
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

const std::string& Sender::server() const { return st_->servers[st_->at]; }

asio::awaitable<Delivery> Sender::send(std::string line, std::string key) {
  return State::sendOne(st_, std::move(line), std::move(key));
}

asio::awaitable<SentSeries> Sender::sendAll(std::vector<std::string> lines, std::function<bool()> stop) {
  return State::sendSeries(st_, std::move(lines), std::move(stop));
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
