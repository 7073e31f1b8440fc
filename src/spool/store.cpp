#include "spool/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>

#include "base/paths.h"

namespace ostrell::spool {

namespace {

// AUTOINCREMENT never hands out an id again, even after the highest rows are deleted, so id order
// is the order of arrival. The first index ends in id, which lets a destination's lines be read in
// that order without sorting; the second serves the age walk in trim and the MIN(made) query.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS result("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " server TEXT NOT NULL,"
    " port INTEGER NOT NULL,"
    " identity TEXT NOT NULL,"
    " made INTEGER NOT NULL,"
    " line BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS result_dest ON result(server, port, identity, id);"
    "CREATE INDEX IF NOT EXISTS result_made ON result(made);";

// Ends a statement's use on every way out, so the next use starts afresh.
struct Reset {
  sqlite3_stmt* st;
  // Clearing the bindings also drops the pointers bound with SQLITE_STATIC, which belong to the
  // caller and may be gone after the call.
  ~Reset() {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }
};

// Fills parameters 1 to 3, which the insert and the select number alike. SQLite keeps the pointers
// instead of copying the text, so `d` must live until the statement is reset.
void bindDest(sqlite3_stmt* st, const Dest& d) {
  sqlite3_bind_text(st, 1, d.server.data(), static_cast<int>(d.server.size()), SQLITE_STATIC);
  sqlite3_bind_int(st, 2, d.port);
  sqlite3_bind_text(st, 3, d.identity.data(), static_cast<int>(d.identity.size()), SQLITE_STATIC);
}

// Takes the length from SQLite, so zero bytes inside a line survive. NULL and an empty blob both
// come back as a null pointer and give an empty string.
std::string columnText(sqlite3_stmt* st, int col) {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(st, col));
  int n = sqlite3_column_bytes(st, col);
  return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

}  // namespace

// Reads the number between a leading '[' and the first ']': "[1700000000] x" gives 1700000000.
// Anything else gives 0, such as "[12a] x", where digits do not fill the brackets, or a number too
// large for 64 bits.
int64_t lineTime(std::string_view line) {
  if (line.size() < 3 || line[0] != '[') return 0;
  size_t end = line.find(']');
  if (end == std::string_view::npos) return 0;
  int64_t t = 0;
  auto [p, ec] = std::from_chars(line.data() + 1, line.data() + end, t);
  if (ec != std::errc() || p != line.data() + end) return 0;
  return t;
}

// Reports the connection's latest error, so it must run before another SQLite call replaces that.
// The handle is null only when SQLite could not allocate one.
Error Store::dbError(std::string_view what) const {
  return Error(fmt::format("spool {}: {}: {}", path_, what, db_ ? sqlite3_errmsg(db_) : "out of memory"));
}

MaybeError Store::exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) == SQLITE_OK) return std::nullopt;
  // The message is copied into the error before SQLite's buffer is freed.
  Error e(fmt::format("spool {}: {}", path_, msg ? msg : sqlite3_errmsg(db_)));
  sqlite3_free(msg);
  return e;
}

Result<std::string> Store::pragma(const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) return fail(dbError(sql));
  int rc = sqlite3_step(st);
  std::string out = rc == SQLITE_ROW ? columnText(st, 0) : "";
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW) return fail(dbError(sql));
  return out;
}

Result<std::unique_ptr<Store>> Store::open(int dirFd, const std::string& dir) {
  const std::string path = paths::join(dir, fileName);
  UniqueFd ownDir(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (!ownDir.valid()) return fail(errnoError("dup", dir, errno));

  // Our own open first, so the file gets mode 0600 whatever the umask (the
  // WAL and shared-memory files take the same mode from it), and is never
  // reached through a link. It is closed before SQLite opens the file: a
  // close drops every lock the process holds on the file.
  FileId dbId;
  {
    auto fd = paths::openOwnFile(dirFd, dir, fileName, O_RDWR | O_CREAT, 0600, refusedWhy);
    if (!fd) return fail(fd.error());
    struct stat st{};
    if (::fstat(fd->get(), &st) != 0) return fail(errnoError("stat", path, errno));
    dbId = {st.st_dev, st.st_ino};
  }
  // SQLite opens these itself, without following a link; looking first
  // names the file and the reason.
  for (const char* suffix : {"-wal", "-shm"}) {
    auto fd = paths::openOwnFile(dirFd, dir, std::string(fileName) + suffix, O_RDONLY, 0, refusedWhy);
    // A missing file is fine here, as SQLite makes both when it needs them.
    if (!fd && !(fd.error().tag == "errno" && fd.error().code == ENOENT)) return fail(fd.error());
  }

  // SQLite refuses a link anywhere in the path (SQLITE_OPEN_NOFOLLOW), so it
  // gets the directory's path as the kernel resolves the descriptor held.
  std::string real = dir;
  {
    char buf[4096];
    std::string self = fmt::format("/proc/self/fd/{}", dirFd);
    ssize_t n = ::readlink(self.c_str(), buf, sizeof buf);
    // readlink cuts a long path silently and adds no terminator, so a result that fills the buffer
    // is not used. The path given by the caller then stays in place.
    if (n > 0 && static_cast<size_t>(n) < sizeof buf && buf[0] == '/') real.assign(buf, static_cast<size_t>(n));
  }
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE SQLite can only open the file made above. SQLITE_OPEN_NOMUTEX
  // leaves the connection without a lock of its own, so threads must not use one Store at the same
  // time.
  int rc = sqlite3_open_v2(paths::join(real, fileName).c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  // SQLite can return a handle even when opening fails. The Store owns it from here, so each early
  // return below closes it.
  std::unique_ptr<Store> s(new Store(path, db));
  s->dir_ = dir;
  s->dirFd_ = std::move(ownDir);
  if (rc != SQLITE_OK) return fail(s->dbError("open"));
  // Waits up to two seconds for another connection's lock before a statement fails as busy.
  sqlite3_busy_timeout(db, 2000);
  // The file SQLite opened must be the one looked at above.
  if (struct stat st{}; ::fstatat(dirFd, fileName, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != dbId.dev ||
                        st.st_ino != dbId.ino)
    return fail(Error(fmt::format("spool {}: the file changed while it was opened", path)));
  s->dbId_ = dbId;

  // Incremental auto-vacuum lets the file shrink once the queue has
  // drained. It must be chosen before the first table is made; a file made
  // without it is vacuumed once, below, after the quick check.
  auto vacuum = s->pragma("PRAGMA auto_vacuum");
  if (!vacuum) return fail(vacuum.error());
  if (auto e = s->exec("PRAGMA auto_vacuum=INCREMENTAL")) return fail(*e);

  // journal_mode answers with the mode in force; anything but "wal" means
  // the file could not be switched (for example because it is no database).
  auto mode = s->pragma("PRAGMA journal_mode=WAL");
  if (!mode) return fail(mode.error());
  if (*mode != "wal") return fail(Error(fmt::format("spool {}: cannot use WAL mode (got {})", path, *mode)));
  // In WAL mode NORMAL does not sync at each commit: a power loss may undo the latest commits, but
  // the database stays consistent.
  if (auto e = s->exec("PRAGMA synchronous=NORMAL")) return fail(*e);
  auto verdict = s->pragma("PRAGMA quick_check");
  if (!verdict) return fail(verdict.error());
  if (*verdict != "ok") return fail(Error(fmt::format("spool {}: damaged: {}", path, *verdict)));
  // `vacuum` holds the mode found before it was set above, and 2 is SQLite's number for
  // incremental. A database that already has pages takes on the new mode only through VACUUM.
  if (*vacuum != "2") {
    auto pages = s->pragma("PRAGMA page_count");
    if (!pages) return fail(pages.error());
    if (*pages != "0")
      if (auto e = s->exec("VACUUM")) return fail(*e);
  }
  // The table must exist before statements that name it can be prepared. A table from an earlier
  // run is left as it is.
  if (auto e = s->exec(kSchema)) return fail(*e);
  if (auto e = s->prepareAll()) return fail(*e);
  if (auto e = s->reload()) return fail(*e);
  // The WAL exists from the first read on, and stays while the file is open.
  if (struct stat st{}; ::fstatat(dirFd, (std::string(fileName) + "-wal").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    s->walId_ = {st.st_dev, st.st_ino};
  return s;
}

// Compares what the names lead to now with the device and inode noted by open. Gives the first
// name that is missing or leads to another file, or an empty string when nothing changed.
std::string Store::replaced() const {
  const std::pair<std::string, FileId> files[] = {{fileName, dbId_}, {std::string(fileName) + "-wal", walId_}};
  for (const auto& [name, id] : files) {
    if (id.ino == 0) continue;
    struct stat st{};
    if (::fstatat(dirFd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != id.dev ||
        st.st_ino != id.ino)
      return name;
  }
  return {};
}

Result<> Store::copyTo(std::string_view name) {
  const std::string nm(name);
  // Made here, so it has mode 0600 and is new; SQLite fills an empty file.
  auto fd = paths::openOwnFile(dirFd_.get(), dir_, nm, O_RDWR | O_CREAT | O_EXCL, 0600, refusedWhy);
  if (!fd) return fail(fd.error());
  // Closed before SQLite opens the same file, for the reason given in open.
  fd->reset();
  // SQLite wants a path rather than a descriptor, so the target is built from the path the
  // connection was opened with and lies beside the database.
  std::string real = sqlite3_db_filename(db_, "main");
  std::string target = paths::join(paths::dir(real), nm);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, "VACUUM INTO ?1", -1, &st, nullptr) != SQLITE_OK) return fail(dbError("copy"));
  sqlite3_bind_text(st, 1, target.c_str(), -1, SQLITE_TRANSIENT);
  int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) {
    // Removes only the file made above: a file that had the name before fails the O_EXCL open and
    // is left alone.
    Error e = dbError("copy");
    ::unlinkat(dirFd_.get(), nm.c_str(), 0);
    return fail(e);
  }
  return {};
}

Result<> Store::shrink() {
  // Without a page count this releases every free page, not just a few.
  if (auto e = exec("PRAGMA incremental_vacuum")) return fail(*e);
  // The checkpoint moves the shorter file into place and empties the WAL.
  if (auto e = exec("PRAGMA wal_checkpoint(TRUNCATE)")) return fail(*e);
  return {};
}

int64_t Store::total() const {
  int64_t n = 0;
  for (const auto& [d, c] : counts_) n += c;
  return n;
}

Store::~Store() {
  // Statements go before their connection. sqlite3_finalize does nothing on null, which covers a
  // Store whose opening failed before all were prepared.
  sqlite3_finalize(insert_);
  sqlite3_finalize(select_);
  sqlite3_finalize(delete_);
  if (db_) sqlite3_close_v2(db_);
}

MaybeError Store::prepareAll() {
  struct {
    sqlite3_stmt** st;
    const char* sql;
  } all[] = {
      {&insert_, "INSERT INTO result(server, port, identity, made, line) VALUES(?1, ?2, ?3, ?4, ?5)"},
      {&select_,
       "SELECT id, made, line FROM result WHERE server = ?1 AND port = ?2 AND identity = ?3 ORDER BY id LIMIT ?4"},
      {&delete_, "DELETE FROM result WHERE id = ?1"},
  };
  // SQLITE_PREPARE_PERSISTENT tells SQLite that the statements are kept and reused for long. Those
  // prepared before a failure are left to the destructor.
  for (auto& s : all)
    if (sqlite3_prepare_v3(db_, s.sql, -1, SQLITE_PREPARE_PERSISTENT, s.st, nullptr) != SQLITE_OK)
      return dbError("prepare");
  return std::nullopt;
}

MaybeError Store::reload() {
  counts_.clear();
  bytes_ = 0;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT server, port, identity, COUNT(*), SUM(length(line)) FROM result GROUP BY 1, 2, 3",
                         -1, &st, nullptr) != SQLITE_OK)
    return dbError("count");
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    Dest d{columnText(st, 0), static_cast<uint16_t>(sqlite3_column_int(st, 1)), columnText(st, 2)};
    counts_[d] = sqlite3_column_int64(st, 3);
    // length() of a blob counts bytes, as line.size() does in add, so the sum stays comparable.
    bytes_ += static_cast<uint64_t>(sqlite3_column_int64(st, 4));
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return dbError("count");
  return reloadOldest();
}

MaybeError Store::reloadOldest() {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT MIN(made) FROM result", -1, &st, nullptr) != SQLITE_OK) return dbError("oldest");
  int rc = sqlite3_step(st);
  // MIN over an empty table still gives one row, holding NULL, which reads as 0. The value
  // therefore means something only while counts_ is not empty, and add and trim test that first.
  oldestMade_ = rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW) return dbError("oldest");
  return std::nullopt;
}

int64_t Store::count(const Dest& d) const {
  auto it = counts_.find(d);
  return it == counts_.end() ? 0 : it->second;
}

MaybeError Store::add(const Dest& d, int64_t made, std::string_view line) {
  Reset r{insert_};
  bindDest(insert_, d);
  sqlite3_bind_int64(insert_, 4, made);
  sqlite3_bind_blob(insert_, 5, line.data(), static_cast<int>(line.size()), SQLITE_STATIC);
  if (sqlite3_step(insert_) != SQLITE_DONE) return dbError("add");
  // Must come before the count is raised, since an empty counts_ marks the first line. With 100 as
  // the oldest, adding 90 lowers it to 90 and adding 120 changes nothing.
  if (counts_.empty() || made < oldestMade_) oldestMade_ = made;
  ++counts_[d];
  bytes_ += line.size();
  return std::nullopt;
}

// Only reads: the lines stay queued until their items are passed to remove. With `n` zero the list
// is empty.
Result<std::vector<Item>> Store::oldest(const Dest& d, size_t n) {
  Reset r{select_};
  bindDest(select_, d);
  sqlite3_bind_int64(select_, 4, static_cast<int64_t>(n));
  std::vector<Item> out;
  int rc;
  while ((rc = sqlite3_step(select_)) == SQLITE_ROW)
    out.push_back({sqlite3_column_int64(select_, 0), sqlite3_column_int64(select_, 1), columnText(select_, 2)});
  if (rc != SQLITE_DONE) return fail(dbError("read"));
  return out;
}

// Deletes all the items in one transaction or none. Rows are found by id alone while the count of
// `d` drops once per item, so each item must still be stored, belong to `d` and appear once.
MaybeError Store::remove(const Dest& d, const std::vector<Item>& items) {
  if (items.empty()) return std::nullopt;
  if (auto e = exec("BEGIN")) return e;
  for (const Item& it : items) {
    Reset r{delete_};
    sqlite3_bind_int64(delete_, 1, it.id);
    if (sqlite3_step(delete_) != SQLITE_DONE) {
      // Taken before the rollback, which would replace the message.
      Error e = dbError("remove");
      exec("ROLLBACK");
      return e;
    }
  }
  if (auto e = exec("COMMIT")) {
    // A failed COMMIT can leave the transaction open, and the next BEGIN would then fail.
    exec("ROLLBACK");
    return e;
  }
  auto c = counts_.find(d);
  for (const Item& it : items) {
    // The sum is unsigned, so it is held at zero instead of wrapping.
    bytes_ -= std::min<uint64_t>(bytes_, it.line.size());
    if (c != counts_.end()) --c->second;
  }
  if (c != counts_.end() && c->second <= 0) counts_.erase(c);
  // The oldest line may be among those removed, and only the table knows the next one.
  return reloadOldest();
}

Result<int64_t> Store::trim(uint64_t maxBytes, int64_t minMade) {
  if (bytes_ <= maxBytes && (counts_.empty() || oldestMade_ >= minMade)) return 0;
  // Both walks touch only the rows that go: the age walk through the index
  // on made, the size walk from the oldest id up.
  struct Gone {
    int64_t id;
    Dest dest;
    uint64_t size;
  };
  // Rows are collected first and deleted afterwards, so no query is walking the table while it
  // changes.
  std::vector<Gone> gone;
  std::set<int64_t> ids;
  // Bytes that remain once the collected rows are gone. Take three lines of 40 bytes with ids 1 to
  // 3, made at 10, 20 and 30, a limit of 50 and minMade 15: the age walk takes id 1 and leaves 80,
  // the size walk takes id 2 and leaves 40, then stops. The result is 2.
  uint64_t left = bytes_;
  auto walk = [&](const std::string& sql, int64_t arg, bool bySize) -> MaybeError {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return dbError("trim");
    sqlite3_bind_int64(st, 1, arg);
    int rc = SQLITE_DONE;
    // The limit is tested before each step, so the row that brings `left` within it is the last
    // one taken. The loop then ends with SQLITE_ROW, or with SQLITE_DONE when no step was needed,
    // and neither is an error.
    while (!(bySize && left <= maxBytes) && (rc = sqlite3_step(st)) == SQLITE_ROW) {
      Gone g{sqlite3_column_int64(st, 0),
             {columnText(st, 2), static_cast<uint16_t>(sqlite3_column_int(st, 3)), columnText(st, 4)},
             static_cast<uint64_t>(sqlite3_column_int64(st, 1))};
      // The size walk meets rows the age walk already took; they must not be counted or deleted
      // twice.
      if (!ids.insert(g.id).second) continue;
      left -= std::min(left, g.size);
      gone.push_back(std::move(g));
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return dbError("trim");
    return std::nullopt;
  };
  const char* cols = "id, length(line), server, port, identity";
  if (auto e = walk(fmt::format("SELECT {} FROM result WHERE made < ?1", cols), minMade, false)) return fail(*e);
  // Ids start at 1, so the bound of 0 lets every row through.
  if (auto e = walk(fmt::format("SELECT {} FROM result WHERE id > ?1 ORDER BY id", cols), 0, true)) return fail(*e);
  if (gone.empty()) return 0;

  if (auto e = exec("BEGIN")) return fail(*e);
  for (const Gone& g : gone) {
    Reset r{delete_};
    sqlite3_bind_int64(delete_, 1, g.id);
    if (sqlite3_step(delete_) != SQLITE_DONE) {
      Error e = dbError("trim");
      exec("ROLLBACK");
      return fail(e);
    }
  }
  if (auto e = exec("COMMIT")) {
    exec("ROLLBACK");
    return fail(*e);
  }
  for (const Gone& g : gone) {
    bytes_ -= std::min(bytes_, g.size);
    auto c = counts_.find(g.dest);
    // A destination without lines is erased, so that an empty counts_ means an empty table.
    if (c != counts_.end() && --c->second <= 0) counts_.erase(c);
  }
  if (auto e = reloadOldest()) return fail(*e);
  return static_cast<int64_t>(gone.size());
}

}  // namespace ostrell::spool
