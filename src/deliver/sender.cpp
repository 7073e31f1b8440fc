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
#include "deliver/lane_picker.h"
#include "deliver/server_list.h"

// g++ 12 pairs asio's aligned frame allocation with the frame's sized delete
// and reports -Wmismatched-new-delete at the end of a coroutine; the pair is
// asio's own and matches (see nsca/client.cpp).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrell::deliver {

// The session loop: the ways a line or a series goes out (on a session of
// its own, or on a lane's kept-open session) and each lane's coroutine.
// Held by the Sender and by every coroutine it started, so a sender that a
// reload replaces still answers the lines on their way.
struct Sender::State {
  State(asio::any_io_executor e, Dest d, SessionKey c, Settings s, log::Logger& l)
      : ex(std::move(e)),
        dest(std::move(d)),
        settings(std::move(s)),
        log(&l),
        servers(ex, dest, std::move(c), settings.client, settings.returnEvery, l, settings.jitterSeed),
        lanes(ex, settings),
        running(ex) {}

  asio::any_io_executor ex;
  Dest dest;
  Settings settings;
  log::Logger* log;
  ServerList servers;    // which server takes the lines now
  LanePicker lanes;      // KeepAlive above zero: which kept-open session a line goes on
  bool closing = false;  // close() waits for every keep() to end
  WaitGroup running;     // the lanes whose keep() runs

  // A session on the server that takes the lines now (deliver/server_list.h).
  asio::awaitable<Result<ServerList::Opened>> open() {
    auto o = co_await servers.open();
    if (o) lanes.noteOpen(o->took);
    co_return o;
  }

  // The one reading of the server's answer to a line into its record.
  static Delivery fateOf(const Result<>& pushed, const nsca::Client& c) {
    Delivery s;
    s.session = c.sessIdText();
    if (pushed) {
      s.fate = Fate::Delivered;
      return s;
    }
    s.fate = nsca::isRefusal(pushed.error()) ? Fate::Refused : Fate::Failed;
    s.err = pushed.error();
    return s;
  }

  // The answer to a QUIT that ends a session once its lines are answered: a
  // failure worth telling, or none (a QUIT the server did not acknowledge
  // ends the session all the same).
  static std::optional<Error> endFailure(const Result<>& quit) {
    if (quit || quit.error().tag == nsca::kUnacknowledgedTag) return std::nullopt;
    return quit.error();
  }

  static Delivery noSession(Error e) {
    Delivery s;
    s.err = std::move(e);
    s.noSession = true;
    return s;
  }

  // A line on a session of its own: MOIN, PUSH, QUIT. A session that
  // failed goes without QUIT.
  asio::awaitable<Delivery> sendAlone(std::string line) {
    for (size_t moved = 0;;) {
      auto o = co_await open();
      if (!o) co_return noSession(std::move(o.error()));
      nsca::Client& c = *o->client;
      Result<> pushed = co_await c.PushLine(line);
      Delivery sent = fateOf(pushed, c);
      if (sent.fate == Fate::Failed) {
        if (servers.moveOn(o->server, *sent.err, moved)) continue;
        co_return sent;
      }
      if (Result<> quit = co_await c.Quit(); !quit) sent.endErr = quit.error();
      co_return sent;
    }
  }

  // A line on a lane's kept-open session. A session found ended, or one that
  // fails the PUSH itself after carrying earlier lines, was ended by the
  // server while idle (the PUSH never reached it): the line goes once more
  // on a fresh session. A session that took the PUSH and then failed is
  // not retried on its server, since the server may have the line already.
  asio::awaitable<Delivery> sendKept(Lane& lane, std::string line) {
    if (lane.session && lane.session->idleEnded()) {
      log->debug("deliver.Sender: Session '{}' to {} was ended by the server; opening a fresh one.",
                 lane.session->sessIdText(), dest.text());
      lane.session.reset();
    }
    // A session on another server than the one the lines go to now, or on a
    // later one when the first is due another try, ends here.
    if (lane.session && (lane.server != servers.at() || servers.returnDue())) co_await endSession(lane);
    bool reused = lane.session != nullptr;
    bool retried = false;
    for (size_t moved = 0;;) {
      if (!lane.session) {
        auto o = co_await open();
        if (!o) co_return noSession(std::move(o.error()));
        lane.session = std::move(o->client);
        lane.server = o->server;
      }
      const auto began = std::chrono::steady_clock::now();
      Result<> pushed = co_await lane.session->PushLine(line, reused);
      if (pushed && reused) lanes.noteExchange(std::chrono::steady_clock::now() - began);
      Delivery sent = fateOf(pushed, *lane.session);
      if (sent.fate == Fate::Failed) {
        const bool stale = pushed.error().tag == nsca::kUnsentTag;
        if (stale)
          log->debug(
              "deliver.Sender: Session '{}' to {} failed its first exchange after a pause; sending again on "
              "a fresh one: {}",
              lane.session->sessIdText(), dest.text(), sent.err->text());
        lane.session.reset();  // a failed session goes without QUIT
        reused = false;
        if (stale && !retried) {
          retried = true;
          continue;
        }
        if (servers.moveOn(lane.server, *sent.err, moved)) continue;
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
      out.sent.push_back(fateOf(co_await c.PushLine(std::move(line)), c));
      if (const Delivery& sent = out.sent.back(); sent.fate == Fate::Failed) {
        servers.failedOn(o->server, *sent.err);
        co_return out;  // the session goes without QUIT
      }
    }
    out.endErr = endFailure(co_await c.Quit());
    co_return out;
  }

  asio::awaitable<void> endSession(Lane& lane) {
    std::unique_ptr<nsca::Client> c = std::move(lane.session);
    if (std::optional<Error> failed = endFailure(co_await c->Quit()))
      log->warning("deliver.Sender: Ending session '{}' to {} failed: {}", c->sessIdText(), dest.text(),
                   failed->text());
    else
      log->debug("deliver.Sender: Ended session '{}' to {}.", c->sessIdText(), dest.text());
  }

  void finish(Waiting& w, Delivery s) {
    lanes.answered(w.key);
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
    Lane* target = st->lanes.pick(key);
    if (!target) co_return co_await st->sendAlone(std::move(line));
    Lane& lane = *target;
    auto w = std::make_shared<Waiting>(st->ex, std::move(line), std::move(key));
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
        Delivery s = co_await st->sendKept(*lane, lane->current->line);
        std::shared_ptr<Waiting> w = std::exchange(lane->current, nullptr);
        st->finish(*w, s);
        // The lines behind it waited on the same connection attempt; each
        // trying its own would hold the last one a connect limit per line.
        // They fail after it, so a spool queues them in the order they came.
        if (s.noSession) {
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

Sender::Sender(asio::any_io_executor ex, Dest dest, SessionKey creds, Settings settings, log::Logger& log)
    : st_(std::make_shared<State>(std::move(ex), std::move(dest), std::move(creds), std::move(settings), log)) {}

Sender::~Sender() {
  st_->closing = true;
  for (auto& l : st_->lanes.lanes()) l->idle.notify();
}

const Dest& Sender::dest() const { return st_->dest; }

const std::string& Sender::server() const { return st_->servers.current(); }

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
  for (auto& l : st->lanes.lanes()) l->idle.notify();
  co_await st->running.wait();
  st->closing = false;
}

}  // namespace ostrell::deliver

#pragma GCC diagnostic pop
