/*
 * Keeps result lines that could not be sent in a file, queued per destination, and holds that
 * queue within a size and an age. open() locks the directory, opens the store and hands both to
 * one Spool. Adding, reading, thinning and removing first pass through hasFile(), which rebuilds
 * the store if its file was deleted or replaced, while the plain counts read the store as it is.
 * Trimming runs after an add and before a read, and what it drops is gathered into log lines at a
 * limited rate. After stop() no timer is armed for them.
 */
#include "deliver/spool.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/duration.h"
#include "base/paths.h"
#include "base/unix_time.h"

namespace ostrell::deliver {

namespace {

// Moves the file and its WAL companions aside under one new name; returns
// that name.
std::string moveAside(int dirFd, const std::string& dir, int64_t now) {
  // The suffix goes after the new name, as SQLite expects of a WAL: at time 1700 the companions
  // end in '.broken-1700-wal' and '.broken-1700-shm', so the set still belongs together.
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
  // With no file at the path there is nothing to move aside, so the first error is returned. The
  // link itself is looked at, not its target, so a dangling link counts as a file here.
  if (struct stat st{}; ::fstatat(dirFd, kFileName, &st, AT_SYMLINK_NOFOLLOW) != 0) return store;
  std::string aside = moveAside(dirFd, dir, now);
  log.error("spool.Open: Cannot use the spool file ({}); moved it to '{}' and started a fresh one.",
            store.error().text(), aside);
  return Store::open(dirFd, dir);
}

}  // namespace

std::shared_ptr<Spool> Spool::open(asio::any_io_executor ex, SpoolSettings s, log::Logger& log, SpoolTuning t) {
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
  // Does not wait for the lock, which would block the caller for as long as the other agent runs.
  // The lock lasts while the descriptor is open, so it passes to the Spool below; an early return
  // closes it and frees the lock.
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
  // The bounds may have changed since the earlier run. This comes after the shared_ptr owns the
  // object, because flushDrops() may call shared_from_this().
  sp->enforceBounds();
  return sp;
}

Spool::Spool(asio::any_io_executor ex, SpoolSettings s, log::Logger& log, SpoolTuning t, UniqueFd dir, UniqueFd lock,
             std::unique_ptr<Store> store)
    : ex_(ex),
      settings_(std::move(s)),
      log_(log),
      tuning_(std::move(t)),
      dirFd_(std::move(dir)),
      lockFd_(std::move(lock)),
      store_(std::move(store)),
      dropTimer_(ex) {}

// Tells whether there is a store to work on, and repairs it on the way. Once a rebuild fails,
// store_ stays null and every later call returns false.
bool Spool::hasFile() {
  if (!store_) return false;
  const std::string gone = store_->replaced();
  if (gone.empty()) return true;
  const std::string path = paths::join(settings_.dir, gone);
  const int64_t had = store_->total();
  const std::string carry = std::string(kFileName) + ".carry";
  ::unlinkat(dirFd_.get(), carry.c_str(), 0);  // left by a run that stopped halfway
  // The rows are copied out while the old store is still open, since its file may no longer have a
  // name to open it by. Only after that is the store closed and the copy renamed into place.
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
  // Runs whether or not the copy succeeded: with it, this opens the carried rows, without it,
  // whatever is at the path or a new file.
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
    // The file now at the path may hold rows of its own, so the loss is the difference, held at
    // zero or above: 10 before and 4 now is reported as 6.
    log_.error(
        "spool.File: '{}' was deleted or replaced while in use; started a fresh file, and {} queued results "
        "are lost: {}",
        path, std::max<int64_t>(had - store_->total(), 0), copied.error().text());
  }
  return true;
}

void Spool::shrinkIfEmpty() {
  // Space is given back only when no destination has a line left. A failure here is just a
  // warning, as the removal before it has already been done.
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

int64_t Spool::queued(const Dest& d) const { return store_ ? store_->count(d) : 0; }

// Gives nothing for a missing store, an empty queue and a failed read alike, so a caller cannot
// tell these apart.
std::optional<int64_t> Spool::oldestMade(const Dest& d) const {
  if (!store_ || store_->count(d) == 0) return std::nullopt;
  auto items = store_->oldest(d, 1);
  if (!items || items->empty()) return std::nullopt;
  return items->front().made;
}

const std::map<Dest, int64_t>& Spool::counts() const {
  // Gives the returned reference something to refer to when there is no store.
  static const std::map<Dest, int64_t> none;
  return store_ ? store_->counts() : none;
}

Result<> Spool::add(const Dest& d, std::string line) {
  Result<> r = hasFile() ? store_->add(d, lineTime(line), line)
                         : fail(fmt::format("spool {}: no spool file", paths::join(settings_.dir, kFileName)));
  if (!r) {
    log_.error("spool.Add: Cannot queue a result for {}; it is lost: {}", d.text(), r.error().text());
    return r;
  }
  // Trimmed after the insert, so the new line counts towards the size. Success means the line was
  // stored; the trim may still drop it if its own time is past the maximum age.
  enforceBounds();
  return {};
}

Result<std::vector<Item>> Spool::oldest(const Dest& d, size_t n) {
  if (!hasFile()) return fail(fmt::format("spool {}: no spool file", paths::join(settings_.dir, kFileName)));
  // Trimmed before the read, so lines past their age are not handed out for sending.
  enforceBounds();
  return store_->oldest(d, n);
}

Result<int64_t> Spool::thin(const Dest& d, int64_t before) {
  if (!hasFile()) return fail(fmt::format("spool {}: no spool file", paths::join(settings_.dir, kFileName)));
  Result<int64_t> r = store_->thin(d, before);
  shrinkIfEmpty();
  return r;
}

Result<> Spool::remove(const Dest& d, const std::vector<Item>& items) {
  if (!hasFile()) return fail(fmt::format("spool {}: no spool file", paths::join(settings_.dir, kFileName)));
  Result<> r = store_->remove(d, items);
  shrinkIfEmpty();
  return r;
}

void Spool::stop() {
  stopped_ = true;
  dropTimer_.cancel();
  dropTimerArmed_ = false;
  if (dropped_ > 0) {
    // Forgetting the last log time makes flushDrops() write the pending count at once instead of
    // waiting out the interval.
    lastDropLog_.reset();
    flushDrops();
  }
}

void Spool::enforceBounds() {
  if (!hasFile()) return;
  // The age is in nanoseconds and the clock in seconds; the division drops fractions. At time 1000
  // an age of 90,000,000,000 gives 910 as the oldest time to keep.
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
  // The first drop is logged at once and later ones are summed until the interval is over. With an
  // interval of 60 s, 3 drops at 0 s are logged then; 2 at 10 s and 4 at 20 s come out as one line
  // of 6 at 60 s.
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
  // The handler holds a shared pointer, so the Spool outlives a pending wait.
  dropTimer_.async_wait([self = shared_from_this()](std::error_code ec) {
    // A cancelled wait leaves the flag alone, since stop() clears it itself.
    if (ec) return;
    self->dropTimerArmed_ = false;
    self->flushDrops();
  });
}

}  // namespace ostrell::deliver
