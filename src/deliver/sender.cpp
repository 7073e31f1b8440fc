#include "deliver/sender.h"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <utility>

// g++ 12 pairs asio's aligned frame allocation with the frame's sized delete
// and reports -Wmismatched-new-delete at the end of a coroutine; the pair is
// asio's own and matches (see nsca/client.cpp).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrell::deliver {

std::string Dest::text() const { return fmt::format("{}@{}:{}", identity, server, port); }

namespace {

// A line waiting for the kept-open session, and the caller waiting for it.
struct Waiting {
  explicit Waiting(const asio::any_io_executor& ex, std::string l)
      : line(std::move(l)), wake(ex, asio::steady_timer::time_point::max()) {}
  std::string line;
  Sent sent;
  bool done = false;
  asio::steady_timer wake;  // cancelled when `sent` is set
};

// Waits on `t`, which never expires, until it is cancelled. The caller
// checks its own condition before and after, so a cancel between two waits
// is never missed; the expiry is set once, since setting it again would
// cancel another coroutine's wait on the same timer.
asio::awaitable<void> sleepUntilWoken(asio::steady_timer& t) {
  std::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

struct Sender::State {
  State(asio::any_io_executor e, Dest d, Credentials c, Settings s, log::Logger& l)
      : ex(std::move(e)), dest(std::move(d)), creds(std::move(c)), settings(std::move(s)), log(&l), idle(ex),
        ended(ex, asio::steady_timer::time_point::max()) {}

  asio::any_io_executor ex;
  Dest dest;
  Credentials creds;
  Settings settings;
  log::Logger* log;

  std::deque<std::shared_ptr<Waiting>> queue;  // lines for the kept-open session, oldest first
  std::unique_ptr<nsca::Client> session;       // the kept-open session, when there is one
  bool running = false;                        // keep() runs
  bool closing = false;                        // close() waits for keep() to end
  asio::steady_timer idle;                     // KeepAlive without a line; cancelled by a line or close()
  asio::steady_timer ended;                    // cancelled when keep() ends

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

  // A line on the kept-open session. A session found ended, or one that
  // fails the PUSH itself after carrying earlier lines, was ended by the
  // server while idle (the PUSH never reached it): the line goes once more
  // on a fresh session. A session that took the PUSH and then failed is
  // not retried, since the server may have the line already.
  // `connectFailed` tells that no session could be opened at all.
  asio::awaitable<Sent> sendKept(std::string line, bool& connectFailed) {
    connectFailed = false;
    if (session && session->idleEnded()) {
      log->debug("deliver.Sender: Session '{}' to {} was ended by the server; opening a fresh one.",
                 session->sessIdText(), dest.text());
      session.reset();
    }
    bool reused = session != nullptr;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!session) {
        auto c = co_await open();
        if (!c) {
          connectFailed = true;
          co_return Sent{Outcome::Failed, std::move(c.error()), std::nullopt};
        }
        session = std::move(*c);
      }
      nsca::Ack ack = co_await session->PushLine(line);
      if (ack.err && !ack.refused) {
        const bool stale = reused && !ack.ok;
        if (stale)
          log->debug("deliver.Sender: Session '{}' to {} failed its first exchange after a pause; sending again on "
                     "a fresh one: {}",
                     session->sessIdText(), dest.text(), ack.err->text());
        session.reset();  // a failed session goes without QUIT
        if (stale && attempt == 0) {
          reused = false;
          continue;
        }
      }
      co_return outcomeOf(ack);
    }
    co_return Sent{Outcome::Failed, Error("deliver: unreachable"), std::nullopt};
  }

  asio::awaitable<void> endSession() {
    std::unique_ptr<nsca::Client> c = std::move(session);
    nsca::Ack quit = co_await c->Quit();
    if (quit.err)
      log->warning("deliver.Sender: Ending session '{}' to {} failed: {}", c->sessIdText(), dest.text(),
                   quit.err->text());
    else
      log->debug("deliver.Sender: Ended session '{}' to {}.", c->sessIdText(), dest.text());
  }

  static void finish(Waiting& w, Sent s) {
    w.sent = std::move(s);
    w.done = true;
    w.wake.cancel();
  }

  // The kept-open session's coroutine: sends the waiting lines in order,
  // then holds the session for KeepAlive and ends it with QUIT.
  static asio::awaitable<void> keep(std::shared_ptr<State> st) {
    for (;;) {
      while (!st->queue.empty()) {
        std::shared_ptr<Waiting> w = std::move(st->queue.front());
        st->queue.pop_front();
        bool connectFailed = false;
        Sent s = co_await st->sendKept(w->line, connectFailed);
        // The lines behind it waited on the same connection attempt; each
        // trying its own would hold the last one a connect limit per line.
        if (connectFailed) {
          while (!st->queue.empty()) {
            finish(*st->queue.front(), s);
            st->queue.pop_front();
          }
        }
        finish(*w, std::move(s));
      }
      if (st->session && !st->closing) {
        st->idle.expires_after(st->settings.keepAlive);
        std::error_code ec;
        co_await st->idle.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (!st->queue.empty()) continue;
      }
      if (st->session) co_await st->endSession();
      if (st->queue.empty()) break;  // else lines came during the QUIT: a fresh session takes them
    }
    st->running = false;
    st->ended.cancel();
  }
};

Sender::Sender(asio::any_io_executor ex, Dest dest, Credentials creds, Settings settings, log::Logger& log)
    : st_(std::make_shared<State>(std::move(ex), std::move(dest), std::move(creds), std::move(settings), log)) {}

Sender::~Sender() {
  st_->closing = true;
  st_->idle.cancel();
}

const Dest& Sender::dest() const { return st_->dest; }

asio::awaitable<Sent> Sender::send(std::string line) {
  std::shared_ptr<State> st = st_;
  if (st->settings.keepAlive.count() <= 0) co_return co_await st->sendAlone(std::move(line));
  auto w = std::make_shared<Waiting>(st->ex, std::move(line));
  st->queue.push_back(w);
  if (st->running) {
    st->idle.cancel();
  } else {
    st->running = true;
    asio::co_spawn(st->ex, State::keep(st), asio::detached);
  }
  while (!w->done) co_await sleepUntilWoken(w->wake);
  co_return std::move(w->sent);
}

asio::awaitable<void> Sender::close() {
  std::shared_ptr<State> st = st_;
  if (!st->running) co_return;
  st->closing = true;
  st->idle.cancel();
  while (st->running) co_await sleepUntilWoken(st->ended);
  st->closing = false;
}

}  // namespace ostrell::deliver

#pragma GCC diagnostic pop
