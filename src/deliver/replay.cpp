#include "deliver/replay.h"

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "base/duration.h"
#include "base/task.h"
#include "deliver/router.h"

// See deliver/sender.cpp.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrell::deliver {

namespace {

std::string ms(std::chrono::milliseconds d) {
  return formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

std::string secondsText(int64_t s) { return formatDuration(std::max<int64_t>(s, 0) * 1'000'000'000); }

// See sendBatch.
constexpr size_t kRemoveGroup = 16;
constexpr auto kSlowLine = std::chrono::milliseconds(2);

std::string_view withoutNewline(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return line;
}

}  // namespace

struct Replay::Drain {
  Drain(asio::any_io_executor ex, Dest d) : dest(std::move(d)), timer(ex) {}
  Dest dest;
  asio::steady_timer timer;
  bool running = false;
  std::chrono::milliseconds delay{0};    // before the next try
  std::chrono::milliseconds backoff{0};  // the latest back-off step; zero after a success
  bool waiting = false;                  // in a back-off wait
  std::chrono::steady_clock::time_point lastTry;
  std::chrono::milliseconds retryOnNew{0};  // drawn at each failure
  int64_t delivered = 0;                    // since the queue was last empty
  int64_t oldestMade = 0;                   // of those
  ReplayState state;
};

struct Replay::Batch {
  std::vector<deliver::Item> done;  // delivered or refused: leave the queue
  size_t removed = 0;               // of `done`, those already out of the queue
  Result<> sent;                    // an error: the session failed; the rest stays queued
};

Replay::Replay(asio::any_io_executor ex, Router& router, std::shared_ptr<deliver::Spool> sp, log::Logger& log,
               ReplayTuning t)
    : ex_(std::move(ex)), router_(router), spool_(std::move(sp)), log_(log), tuning_(t), jitter_(t.jitterSeed) {}

Replay::~Replay() = default;

void Replay::know(const Dest& d, SessionKey c) {
  creds_[d] = std::move(c);
  if (spool_->queued(d) > 0) start(d, false);
}

void Replay::queued(const Dest& d, const SessionKey& c, bool afterFailure) {
  creds_[d] = c;
  if (spool_->queued(d) > 0) start(d, afterFailure);
}

void Replay::unclaimed() {
  for (const auto& [d, n] : spool_->counts())
    if (!creds_.count(d) && warnedUnclaimed_.insert(d).second)
      log_.warning("spool.Open: {} queued results for {} wait until a check reports there again.", n, d.text());
}

ReplayState Replay::state(const Dest& d) const {
  auto it = drains_.find(d);
  return it == drains_.end() ? ReplayState{} : it->second->state;
}

void Replay::stop() {
  stopped_ = true;
  for (auto& [d, dr] : drains_) dr->timer.cancel();
}

bool Replay::idle() const {
  for (const auto& [d, dr] : drains_)
    if (dr->running) return false;
  return true;
}

std::chrono::milliseconds Replay::nextBackoff(Drain& dr) {
  dr.backoff = dr.backoff.count() == 0 ? tuning_.backoffMin : std::min(dr.backoff * 2, tuning_.backoffMax);
  dr.retryOnNew = jitter_.equal(tuning_.retryOnNewAfter);
  return tuning_.jitter ? jitter_.full(dr.backoff) : dr.backoff;
}

void Replay::start(const Dest& d, bool afterFailure) {
  if (stopped_) return;
  auto& dr = drains_[d];
  if (!dr) dr = std::make_shared<Drain>(ex_, d);
  if (dr->running) {
    // The server may be back: a new result ends a long wait early.
    if (!afterFailure && dr->waiting && tuning_.retryOnNewAfter.count() > 0 &&
        std::chrono::steady_clock::now() - dr->lastTry >= dr->retryOnNew)
      dr->timer.cancel();
    return;
  }
  dr->running = true;
  dr->lastTry = std::chrono::steady_clock::now();
  dr->delay = afterFailure ? nextBackoff(*dr) : std::chrono::milliseconds(0);
  spawnTask(
      ex_, "spool sender for " + d.text(), [&log = log_](const Error& e) { log.error("spool.Sender: {}", e.text()); },
      drain(shared_from_this(), dr));
}

void Replay::thinOld(Drain& dr) {
  deliver::Spool& sp = *spool_;
  const int64_t within = sp.settings().replayAllWithin;
  const int64_t before = sp.now() - within;
  auto oldest = sp.oldestMade(dr.dest);
  if (!oldest || *oldest >= before) return;
  Result<int64_t> n = sp.thin(dr.dest, before);
  if (!n) {
    // Replaying them all is better than losing any.
    log_.error("spool.Sender: Cannot skip the older results for {}; they are replayed: {}", dr.dest.text(),
               n.error().text());
    return;
  }
  if (*n == 0) return;
  dr.state.skipped += *n;
  log_.warning(
      "spool.Sender: Skipped {} queued results for {} made more than {} ago; only the newest of each check is "
      "replayed (Replay = \"newest\").",
      *n, dr.dest.text(), secondsText(within));
}

// Oldest first, a batch per session, back-off while sessions fail. It ends
// when the queue is empty, the spool has no file any more, or the replay
// stops.
asio::awaitable<void> Replay::drain(std::shared_ptr<Replay> self, std::shared_ptr<Drain> dr) {
  (void)self;  // the replay outlives its drains
  const Dest& d = dr->dest;
  deliver::Spool& sp = *spool_;
  while (!stopped_) {
    if (dr->delay.count() > 0) {
      dr->timer.expires_after(dr->delay);
      std::error_code ec;
      dr->waiting = dr->backoff.count() > 0;
      co_await dr->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      dr->waiting = false;
      if (stopped_) break;
    }
    if (!sp.hasFile()) break;
    auto key = creds_.find(d);
    if (key == creds_.end()) break;  // drains start only for known keys; see unclaimed()
    // With a pace, a batch is at most a second's worth, and the next waits
    // until this one's share of the pace has passed.
    const double rate = sp.settings().replayRate;
    size_t batch = tuning_.batch;
    if (rate > 0) batch = std::clamp<size_t>(static_cast<size_t>(rate), 1, tuning_.batch);
    if (sp.settings().replayNewest) thinOld(*dr);
    const auto began = std::chrono::steady_clock::now();
    Result<std::vector<deliver::Item>> items = sp.oldest(d, batch);
    if (!items) {
      dr->delay = nextBackoff(*dr);
      log_.error("spool.Sender: Cannot read the queue for {}; next try in {}: {}", d.text(), ms(dr->delay),
                 items.error().text());
      continue;
    }
    if (items->empty()) break;

    SessionKey c = key->second;
    dr->lastTry = std::chrono::steady_clock::now();
    Batch b = co_await sendBatch(*dr, *items, c);
    // The file may have been replaced by a fresh one meanwhile; the results
    // carried over keep their ids.
    if (!sp.hasFile()) break;
    const std::vector<deliver::Item> rest(b.done.begin() + static_cast<std::ptrdiff_t>(b.removed), b.done.end());
    if (auto r = sp.remove(d, rest); !r) {
      // Sending them again is better than losing them; try again later.
      log_.error("spool.Sender: Cannot remove delivered results for {} from the queue: {}", d.text(), r.error().text());
      if (b.sent) b.sent = r;
    }
    if (!b.done.empty()) dr->state.lastDelivered = sp.now();
    if (!b.sent) {
      ++dr->state.failuresInRow;
      dr->delay = nextBackoff(*dr);
      // Nothing is lost: the results stay queued for the next try.
      log_.warning("spool.Sender: Cannot deliver {} queued results to {}; they stay queued, next try in {}: {}",
                   sp.queued(d), d.text(), ms(dr->delay), b.sent.error().text());
      continue;
    }
    dr->state.failuresInRow = 0;
    dr->delay = std::chrono::milliseconds(0);
    dr->backoff = std::chrono::milliseconds(0);
    if (rate > 0 && !b.done.empty()) {
      const auto share = std::chrono::duration<double>(static_cast<double>(b.done.size()) / rate);
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(share - (std::chrono::steady_clock::now() - began));
      dr->delay = std::max(left, std::chrono::milliseconds(0));
    }
    if (sp.queued(d) == 0 && dr->delivered > 0) {
      log_.info("spool.Sender: Delivered {} queued results to {}; the oldest was {} old.", dr->delivered, d.text(),
                secondsText(sp.now() - dr->oldestMade));
      dr->delivered = 0;
      dr->oldestMade = 0;
    }
  }
  dr->running = false;
}

asio::awaitable<Replay::Batch> Replay::sendBatch(Drain& dr, const std::vector<deliver::Item>& items,
                                                 const SessionKey& c) {
  Batch b;
  const Dest& d = dr.dest;
  std::vector<std::string> lines;
  lines.reserve(items.size());
  for (const deliver::Item& it : items) lines.push_back(it.line);
  // The series asks before each line whether to go on; every line before it
  // is then through (delivered or refused: a failure ends the series), so
  // its row can leave the queue, and a SIGKILL in the drain sends again only
  // the lines still waiting for that, not all the batch the server already
  // has. A commit per line would cost a fast drain more than its sessions,
  // so rows go in groups, and at once when a line took the server long
  // enough that the commit is nothing beside it: what a SIGKILL can repeat
  // stays within a group sent in a few milliseconds.
  size_t asked = 0;
  auto lastAsk = std::chrono::steady_clock::now();
  auto goOn = [&] {
    const size_t through = asked++;
    const auto now = std::chrono::steady_clock::now();
    const bool slow = now - lastAsk >= kSlowLine;
    lastAsk = now;
    if (through > b.removed && (slow || through - b.removed >= kRemoveGroup) && spool_->hasFile()) {
      const std::vector<deliver::Item> gone(items.begin() + static_cast<std::ptrdiff_t>(b.removed),
                                            items.begin() + static_cast<std::ptrdiff_t>(through));
      // Failing, they stay for the removal after the batch.
      if (spool_->remove(d, gone)) b.removed = through;
    }
    return stopped_;
  };
  SentSeries series = co_await router_.sendAll(d, c, std::move(lines), goOn);
  for (size_t i = 0; i < series.sent.size(); ++i) {
    const deliver::Item& it = items[i];
    const Delivery& s = series.sent[i];
    if (s.fate == Fate::Refused || s.fate == Fate::Rejected) {
      log_.error("spool.Sender: {} refused a queued result, which is dropped: {}: {}", d.text(), s.err->text(),
                 withoutNewline(it.line));
      b.done.push_back(it);
      continue;
    }
    if (s.fate == Fate::Failed) {
      b.sent = fail(*s.err);
      co_return b;
    }
    log_.debug("spool.Sender: Replayed a result made {} ago to {}: {}", secondsText(spool_->now() - it.made), d.text(),
               withoutNewline(it.line));
    if (dr.delivered == 0 || it.made < dr.oldestMade) dr.oldestMade = it.made;
    ++dr.delivered;
    b.done.push_back(it);
  }
  // Every result of the batch is in; a failing QUIT loses none of them.
  if (series.endErr)
    log_.warning("spool.Sender: Ending the replay session with {} failed: {}", d.text(), series.endErr->text());
  co_return b;
}

}  // namespace ostrell::deliver

#pragma GCC diagnostic pop
