#include "deliver/spool.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "base/duration.h"
#include "base/paths.h"
#include "base/task.h"
#include "base/unix_time.h"

namespace ostrell::spool {

namespace {

std::string ms(std::chrono::milliseconds d) {
  return formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

std::string secondsText(int64_t s) { return formatDuration(std::max<int64_t>(s, 0) * 1'000'000'000); }

std::string_view withoutNewline(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return line;
}

// Moves the file and its WAL companions aside under one new name; returns
// that name.
std::string moveAside(int dirFd, const std::string& dir, int64_t now) {
  std::string aside = fmt::format("{}.broken-{}", kFileName, now);
  for (std::string_view suffix : {"", "-wal", "-shm"}) {
    std::string from = kFileName + std::string(suffix), to = aside + std::string(suffix);
    ::renameat(dirFd, from.c_str(), dirFd, to.c_str());  // a companion that does not exist is fine
  }
  return paths::join(dir, aside);
}

// The store in the directory. A file that cannot be used, and is not
// refused for who may change it, is moved aside and a fresh one started.
Result<std::unique_ptr<Store>> openStore(int dirFd, const std::string& dir, int64_t now, log::Logger& log) {
  Result<std::unique_ptr<Store>> store = Store::open(dirFd, dir);
  if (store || store.error().tag == paths::kUntrustedTag) return store;
  if (struct stat st{}; ::fstatat(dirFd, kFileName, &st, AT_SYMLINK_NOFOLLOW) != 0) return store;
  std::string aside = moveAside(dirFd, dir, now);
  log.error("spool.Open: Cannot use the spool file ({}); moved it to '{}' and started a fresh one.",
            store.error().text(), aside);
  return Store::open(dirFd, dir);
}

}  // namespace

struct Spool::Replay {
  Replay(asio::any_io_executor ex, Dest d) : dest(std::move(d)), timer(ex) {}
  Dest dest;
  asio::steady_timer timer;
  bool running = false;
  std::chrono::milliseconds delay{0};    // before the next try
  std::chrono::milliseconds backoff{0};  // the latest back-off step; zero after a success
  int64_t delivered = 0;                 // since the queue was last empty
  int64_t oldestMade = 0;                // of those
  SenderState state;                     // for `ostrell status`
};

struct Spool::Batch {
  std::vector<Item> done;  // delivered or refused: leave the queue
  Result<> sent;           // an error: the session failed; the rest stays queued
};

std::shared_ptr<Spool> Spool::open(asio::any_io_executor ex, Settings s, log::Logger& log, Tuning t) {
  auto noSpool = [&](const Error& e) {
    log.error("spool.Open: No spool; results are not kept while the server is away: {}", e.text());
  };
  // Only a directory that is not there is made: a link stays a link, and is
  // refused below.
  if (struct stat st{}; ::lstat(s.dir.c_str(), &st) != 0 && errno == ENOENT) {
    if (auto made = paths::mkdirAll(s.dir, 0700); !made) {
      log.error("spool.Open: Cannot create the spool directory; results are not kept while the server is away: {}",
                made.error().text());
      return nullptr;
    }
  }
  Result<UniqueFd> dir = paths::openOwnDir(s.dir, kRefusedWhy);
  if (!dir) {
    noSpool(dir.error());
    return nullptr;
  }
  // One agent per spool: a second would send the queue again and let its
  // own results overtake it. The lock is on a file of the directory that
  // only its owner can open, so no other user can take it first.
  Result<UniqueFd> lock = paths::openOwnFile(dir->get(), s.dir, kLockName, O_RDWR | O_CREAT, 0600, kRefusedWhy);
  if (!lock) {
    noSpool(lock.error());
    return nullptr;
  }
  if (::flock(lock->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      log.error(
          "spool.Open: Another agent uses the spool in '{}'; this one runs without a spool, so its results are "
          "not kept while the server is away.",
          s.dir);
    else
      noSpool(errnoError("lock", paths::join(s.dir, kLockName), errno));
    return nullptr;
  }
  Result<std::unique_ptr<Store>> store = openStore(dir->get(), s.dir, t.now ? t.now() : unixNow(), log);
  if (!store) {
    noSpool(store.error());
    return nullptr;
  }
  const std::string path = (*store)->path();
  std::shared_ptr<Spool> sp(
      new Spool(std::move(ex), std::move(s), log, std::move(t), std::move(*dir), std::move(*lock), std::move(*store)));
  int64_t waiting = sp->store_->total();
  if (waiting > 0)
    log.info("spool.Open: {} results from an earlier run wait in '{}'.", waiting, path);
  else
    log.debug("spool.Open: Using '{}'.", path);
  sp->enforceBounds();
  return sp;
}

Spool::Spool(asio::any_io_executor ex, Settings s, log::Logger& log, Tuning t, UniqueFd dir, UniqueFd lock,
             std::unique_ptr<Store> store)
    : ex_(ex),
      settings_(std::move(s)),
      log_(log),
      tuning_(std::move(t)),
      dirFd_(std::move(dir)),
      lockFd_(std::move(lock)),
      store_(std::move(store)),
      dropTimer_(ex) {}

bool Spool::keepFile() {
  if (!store_) return false;
  const std::string gone = store_->replaced();
  if (gone.empty()) return true;
  const std::string path = paths::join(settings_.dir, gone);
  const int64_t had = store_->total();
  const std::string carry = std::string(kFileName) + ".carry";
  ::unlinkat(dirFd_.get(), carry.c_str(), 0);  // left by a run that stopped halfway
  Result<> copied = store_->copyTo(carry);
  store_.reset();
  // The companions at the path belong to the old file: a fresh file must
  // not take its WAL for its own.
  for (std::string_view suffix : {"-wal", "-shm"})
    ::unlinkat(dirFd_.get(), (kFileName + std::string(suffix)).c_str(), 0);
  if (copied && ::renameat(dirFd_.get(), carry.c_str(), dirFd_.get(), kFileName) != 0) {
    copied = fail(errnoError("rename", paths::join(settings_.dir, carry), errno));
    ::unlinkat(dirFd_.get(), carry.c_str(), 0);
  }
  Result<std::unique_ptr<Store>> store = openStore(dirFd_.get(), settings_.dir, now(), log_);
  if (!store) {
    log_.error(
        "spool.File: '{}' was deleted or replaced while in use; no spool from now on, and its {} queued results "
        "are lost: {}",
        path, had, store.error().text());
    return false;
  }
  store_ = std::move(*store);
  if (copied) {
    log_.warning(
        "spool.File: '{}' was deleted or replaced while in use; carried its {} queued results over to a "
        "fresh file.",
        path, had);
  } else {
    log_.error(
        "spool.File: '{}' was deleted or replaced while in use; started a fresh file, and {} queued results "
        "are lost: {}",
        path, std::max<int64_t>(had - store_->total(), 0), copied.error().text());
  }
  return true;
}

void Spool::shrinkIfEmpty() {
  if (!store_ || store_->total() > 0) return;
  if (auto r = store_->shrink(); !r)
    log_.warning("spool.File: Cannot shrink the spool file now that the queue is empty: {}", r.error().text());
}

Spool::~Spool() = default;

int64_t Spool::now() const { return tuning_.now ? tuning_.now() : unixNow(); }

void Spool::setBounds(uint64_t maxSize, int64_t maxAgeNs) {
  settings_.maxSize = maxSize;
  settings_.maxAgeNs = maxAgeNs;
  enforceBounds();
}

void Spool::know(const Dest& d, SessionKey c) {
  creds_[d] = std::move(c);
  if (queued(d) > 0) startReplay(d, false);
}

int64_t Spool::queued(const Dest& d) const { return store_ ? store_->count(d) : 0; }

Spool::SenderState Spool::sender(const Dest& d) const {
  auto it = replays_.find(d);
  return it == replays_.end() ? SenderState{} : it->second->state;
}

std::optional<int64_t> Spool::oldestMade(const Dest& d) const {
  if (!store_ || store_->count(d) == 0) return std::nullopt;
  auto items = store_->oldest(d, 1);
  if (!items || items->empty()) return std::nullopt;
  return items->front().made;
}

void Spool::unclaimed() {
  if (!store_) return;
  for (const auto& [d, n] : store_->counts())
    if (!creds_.count(d) && warnedUnclaimed_.insert(d).second)
      log_.warning("spool.Open: {} queued results for {} wait until a check reports there again.", n, d.text());
}

Result<> Spool::add(const Dest& d, const SessionKey& c, std::string line, bool afterFailure) {
  creds_[d] = c;
  Result<> r = keepFile() ? store_->add(d, lineTime(line), line)
                          : fail(fmt::format("spool {}: no spool file", paths::join(settings_.dir, kFileName)));
  if (!r) {
    log_.error("spool.Add: Cannot queue a result for {}; it is lost: {}", d.text(), r.error().text());
    return r;
  }
  enforceBounds();
  if (queued(d) > 0) startReplay(d, afterFailure);
  return {};
}

void Spool::stop() {
  stopped_ = true;
  for (auto& [d, lane] : replays_) lane->timer.cancel();
  dropTimer_.cancel();
  dropTimerArmed_ = false;
  if (dropped_ > 0) {
    lastDropLog_.reset();
    flushDrops();
  }
}

bool Spool::idle() const {
  for (const auto& [d, lane] : replays_)
    if (lane->running) return false;
  return true;
}

std::chrono::milliseconds Spool::nextBackoff(Replay& lane) const {
  lane.backoff = lane.backoff.count() == 0 ? tuning_.backoffMin : std::min(lane.backoff * 2, tuning_.backoffMax);
  return lane.backoff;
}

void Spool::startReplay(const Dest& d, bool afterFailure) {
  if (stopped_) return;
  auto& lane = replays_[d];
  if (!lane) lane = std::make_shared<Replay>(ex_, d);
  if (lane->running) return;
  lane->running = true;
  lane->delay = afterFailure ? nextBackoff(*lane) : std::chrono::milliseconds(0);
  spawnTask(
      ex_, "spool sender for " + d.text(), [&log = log_](const Error& e) { log.error("spool.Sender: {}", e.text()); },
      drain(shared_from_this(), lane));
}

// One destination's sender: oldest first, a batch per session, back-off
// while sessions fail. It ends when the queue is empty (a later add starts
// it again) or the spool stops.
asio::awaitable<void> Spool::drain(std::shared_ptr<Spool> self, std::shared_ptr<Replay> lane) {
  (void)self;  // the spool outlives its senders
  const Dest& d = lane->dest;
  while (!stopped_) {
    if (lane->delay.count() > 0) {
      lane->timer.expires_after(lane->delay);
      std::error_code ec;
      co_await lane->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (stopped_) break;
    }
    if (!keepFile()) break;
    enforceBounds();
    auto key = creds_.find(d);
    if (key == creds_.end()) break;  // lanes start only for known keys; see unclaimed()
    Result<std::vector<Item>> items = store_->oldest(d, tuning_.batch);
    if (!items) {
      lane->delay = nextBackoff(*lane);
      log_.error("spool.Sender: Cannot read the queue for {}; next try in {}: {}", d.text(), ms(lane->delay),
                 items.error().text());
      continue;
    }
    if (items->empty()) break;

    SessionKey c = key->second;
    Batch b = co_await sendBatch(*lane, *items, c);
    // The file may have been replaced by a fresh one meanwhile; the results
    // carried over keep their ids.
    if (!keepFile()) break;
    if (auto r = store_->remove(d, b.done); !r) {
      // Sending them again is better than losing them; try again later.
      log_.error("spool.Sender: Cannot remove delivered results for {} from the queue: {}", d.text(), r.error().text());
      if (b.sent) b.sent = r;
    }
    shrinkIfEmpty();
    if (!b.done.empty()) lane->state.lastDelivered = now();
    if (!b.sent) {
      ++lane->state.failuresInRow;
      lane->delay = nextBackoff(*lane);
      // Nothing is lost: the results stay queued for the next try.
      log_.warning("spool.Sender: Cannot deliver {} queued results to {}; they stay queued, next try in {}: {}",
                   store_->count(d), d.text(), ms(lane->delay), b.sent.error().text());
      continue;
    }
    lane->state.failuresInRow = 0;
    lane->delay = std::chrono::milliseconds(0);
    lane->backoff = std::chrono::milliseconds(0);
    if (store_->count(d) == 0 && lane->delivered > 0) {
      log_.info("spool.Sender: Delivered {} queued results to {}; the oldest was {} old.", lane->delivered, d.text(),
                secondsText(now() - lane->oldestMade));
      lane->delivered = 0;
      lane->oldestMade = 0;
    }
  }
  lane->running = false;
}

deliver::Sender& Spool::senderOf(const Dest& d, const SessionKey& c) {
  if (senderFor_) return senderFor_(d, c);
  auto& s = ownSenders_[d];
  if (!s) {
    deliver::Settings settings;
    settings.client = tuning_.client;
    s = std::make_unique<deliver::Sender>(ex_, d, c, settings, log_);
  }
  return *s;
}

asio::awaitable<Spool::Batch> Spool::sendBatch(Replay& lane, const std::vector<Item>& items, const SessionKey& c) {
  Batch b;
  const Dest& d = lane.dest;
  std::vector<std::string> lines;
  lines.reserve(items.size());
  for (const Item& it : items) lines.push_back(it.line);
  deliver::SentSeries series = co_await senderOf(d, c).sendAll(std::move(lines), [this] { return stopped_; });
  for (size_t i = 0; i < series.sent.size(); ++i) {
    const Item& it = items[i];
    const deliver::Delivery& s = series.sent[i];
    if (s.fate == deliver::Fate::Refused) {
      log_.error("spool.Sender: {} refused a queued result, which is dropped: {}: {}", d.text(), s.err->text(),
                 withoutNewline(it.line));
      b.done.push_back(it);
      continue;
    }
    if (s.fate == deliver::Fate::Failed) {
      b.sent = fail(*s.err);
      co_return b;
    }
    log_.debug("spool.Sender: Replayed a result made {} ago to {}: {}", secondsText(now() - it.made), d.text(),
               withoutNewline(it.line));
    if (lane.delivered == 0 || it.made < lane.oldestMade) lane.oldestMade = it.made;
    ++lane.delivered;
    b.done.push_back(it);
  }
  // Every result of the batch is in; a failing QUIT loses none of them.
  if (series.endErr)
    log_.warning("spool.Sender: Ending the replay session with {} failed: {}", d.text(), series.endErr->text());
  co_return b;
}

void Spool::enforceBounds() {
  if (!keepFile()) return;
  int64_t minMade = now() - settings_.maxAgeNs / 1'000'000'000;
  Result<int64_t> n = store_->trim(settings_.maxSize, minMade);
  if (!n)
    log_.error("spool.Bounds: Cannot drop old results: {}", n.error().text());
  else if (*n > 0) {
    noteDropped(*n);
    shrinkIfEmpty();
  }
}

void Spool::noteDropped(int64_t n) {
  dropped_ += n;
  droppedSoFar_ += n;
  flushDrops();
}

void Spool::flushDrops() {
  if (dropped_ == 0) return;
  auto t = std::chrono::steady_clock::now();
  if (!lastDropLog_ || t - *lastDropLog_ >= tuning_.dropLogEvery) {
    log_.error("spool.Bounds: Dropped {} queued results, the oldest first, to stay within MaxSize {} and MaxAge {}.",
               dropped_, settings_.maxSize, formatDuration(settings_.maxAgeNs));
    dropped_ = 0;
    lastDropLog_ = t;
    return;
  }
  if (dropTimerArmed_ || stopped_) return;
  dropTimerArmed_ = true;
  dropTimer_.expires_at(*lastDropLog_ + tuning_.dropLogEvery);
  dropTimer_.async_wait([self = shared_from_this()](std::error_code ec) {
    if (ec) return;
    self->dropTimerArmed_ = false;
    self->flushDrops();
  });
}

}  // namespace ostrell::spool
