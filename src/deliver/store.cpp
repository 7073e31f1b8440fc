/*
 * Keeps results as rows of one SQLite table, and beside it running figures in memory: a count per
 * destination, the bytes of the queued lines and the oldest made time. open() checks the file's
 * identity, then setUp() sets the modes, makes the table, prepares the statements and reads the
 * figures from the file. add() appends, oldest() reads without removing, and remove(), thin() and
 * trim() delete through deleteRows(). The file is changed first and the figures after it, so a
 * failed write leaves them unchanged. A destination whose count reaches zero leaves counts_, so an
 * empty map means an empty queue.
 */
#include "deliver/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>

#include "base/paths.h"

namespace ostrell::deliver {

namespace {

// AUTOINCREMENT keeps the id of a deleted row from being given out again, so id order stays
// arrival order even after the queue has drained. result_dest ends in id, which lets one
// destination's rows be read in that order without a sort.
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
  explicit Reset(const Statement& s) : st(s.get()) {}
  Reset(const Reset&) = delete;
  Reset& operator=(const Reset&) = delete;
  ~Reset() {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }
};

// Fills parameters 1 to 3, so a statement using this must number server, port and identity that
// way. SQLITE_STATIC makes no copy: d must outlive the statement's use.
void bindDest(sqlite3_stmt* st, const Dest& d) {
  sqlite3_bind_text(st, 1, d.serverList.data(), static_cast<int>(d.serverList.size()), SQLITE_STATIC);
  sqlite3_bind_int(st, 2, d.port);
  sqlite3_bind_text(st, 3, d.identity.data(), static_cast<int>(d.identity.size()), SQLITE_STATIC);
}

// SQLite gives a null pointer for NULL and for an empty blob; both become an empty string.
std::string columnText(sqlite3_stmt* st, int col) {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(st, col));
  int n = sqlite3_column_bytes(st, col);
  return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

}  // namespace

// "[100] X" gives 100. "[10a] X" gives 0, because the number must reach right up to the bracket.
int64_t lineTime(std::string_view line) {
  if (line.size() < 3 || line[0] != '[') return 0;
  size_t end = line.find(']');
  if (end == std::string_view::npos) return 0;
  int64_t t = 0;
  auto [p, ec] = std::from_chars(line.data() + 1, line.data() + end, t);
  if (ec != std::errc() || p != line.data() + end) return 0;
  return t;
}

// Reads the connection's latest message, so call it before any further SQLite call on db_.
Error Store::dbError(std::string_view what) const {
  return Error(fmt::format("spool {}: {}: {}", path_, what, db_ ? sqlite3_errmsg(db_.get()) : "out of memory"));
}

Result<> Store::exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &msg) == SQLITE_OK) return {};
  Error e(fmt::format("spool {}: {}", path_, msg ? msg : sqlite3_errmsg(db_.get())));
  sqlite3_free(msg);
  return fail(std::move(e));
}

Result<Statement> Store::prepare(const std::string& sql, std::string_view what) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &st, nullptr);
  Statement owned(st);
  if (rc != SQLITE_OK) return fail(dbError(what));
  return owned;
}

Result<std::string> Store::pragma(const char* sql) {
  auto st = prepare(sql, sql);
  if (!st) return fail(st.error());
  if (sqlite3_step(st->get()) != SQLITE_ROW) return fail(dbError(sql));
  return columnText(st->get(), 0);
}

Result<std::unique_ptr<Store>> Store::open(int dirFd, const std::string& dir) {
  const std::string path = paths::join(dir, kFileName);
  // A duplicate of its own lets the store look at the directory later, in replaced() and copyTo(),
  // whatever the caller does with dirFd.
  UniqueFd ownDir(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (!ownDir.valid()) return fail(errnoError("dup", dir, errno));

  // Our own open first, so the file gets mode 0600 whatever the umask (the
  // WAL and shared-memory files take the same mode from it), and is never
  // reached through a link. It is closed before SQLite opens the file: a
  // close drops every lock the process holds on the file.
  FileId dbId;
  {
    auto fd = paths::openOwnFile(dirFd, dir, kFileName, O_RDWR | O_CREAT, 0600, kRefusedWhy);
    if (!fd) return fail(fd.error());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return fail(errnoError("stat", path, errno));
    dbId = {st.st_dev, st.st_ino};
  }
  // SQLite opens these itself, without following a link; looking first
  // names the file and the reason.
  for (const char* suffix : {"-wal", "-shm"}) {
    auto fd = paths::openOwnFile(dirFd, dir, std::string(kFileName) + suffix, O_RDONLY, 0, kRefusedWhy);
    // A companion file that does not exist yet is normal; any other failure ends the open.
    if (!fd && !(fd.error().tag == kErrnoTag && fd.error().code == ENOENT)) return fail(fd.error());
  }

  // SQLite refuses a link anywhere in the path (SQLITE_OPEN_NOFOLLOW), so it
  // gets the directory's path as the kernel resolves the descriptor held.
  std::string real = dir;
  {
    char buf[4096];
    std::string self = fmt::format("/proc/self/fd/{}", dirFd);
    ssize_t n = ::readlink(self.c_str(), buf, sizeof buf);
    // readlink adds no terminating NUL and cuts a long path silently, so a completely filled
    // buffer is not used and dir stays in place.
    if (n > 0 && static_cast<size_t>(n) < sizeof buf && buf[0] == '/') real.assign(buf, static_cast<size_t>(n));
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(paths::join(real, kFileName).c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  // Wrapped before rc is looked at: a failed open can still hand back a handle, which holds the
  // message and must be closed.
  std::unique_ptr<Store> s(new Store(path, db));
  s->dir_ = dir;
  s->dirFd_ = std::move(ownDir);
  if (rc != SQLITE_OK) return fail(s->dbError("open"));
  sqlite3_busy_timeout(db, 2000);
  // The file SQLite opened must be the one looked at above.
  if (struct stat st{};
      ::fstatat(dirFd, kFileName, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != dbId.dev || st.st_ino != dbId.ino)
    return fail(Error(fmt::format("spool {}: the file changed while it was opened", path)));
  s->dbId_ = dbId;

  if (auto r = s->setUp(); !r) return fail(r.error());
  // The WAL exists from the first read on, and stays while the file is open.
  if (struct stat st{}; ::fstatat(dirFd, (std::string(kFileName) + "-wal").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    s->walId_ = {st.st_dev, st.st_ino};
  return s;
}

Result<> Store::setUp() {
  // Incremental auto-vacuum lets the file shrink once the queue has
  // drained. It must be chosen before the first table is made; a file made
  // without it is vacuumed once, below, after the quick check.
  auto vacuum = pragma("PRAGMA auto_vacuum");
  if (!vacuum) return fail(vacuum.error());
  if (auto r = exec("PRAGMA auto_vacuum=INCREMENTAL"); !r) return r;

  // journal_mode answers with the mode in force; anything but "wal" means
  // the file could not be switched (for example because it is no database).
  auto mode = pragma("PRAGMA journal_mode=WAL");
  if (!mode) return fail(mode.error());
  if (*mode != "wal") return fail(fmt::format("spool {}: cannot use WAL mode (got {})", path_, *mode));
  if (auto r = exec("PRAGMA synchronous=NORMAL"); !r) return r;
  auto verdict = pragma("PRAGMA quick_check");
  if (!verdict) return fail(verdict.error());
  if (*verdict != "ok") return fail(fmt::format("spool {}: damaged: {}", path_, *verdict));
  // SQLite reports incremental mode as 2. The value was read before the mode was set above, so it
  // tells how the file was made. A file without pages has nothing to rewrite.
  if (*vacuum != "2") {
    auto pages = pragma("PRAGMA page_count");
    if (!pages) return fail(pages.error());
    if (*pages != "0")
      if (auto r = exec("VACUUM"); !r) return r;
  }
  if (auto r = exec(kSchema); !r) return r;
  if (auto r = prepareAll(); !r) return r;
  return reload();
}

// Compares device and inode behind each name with those noted by open(). A missing file counts as
// replaced; a WAL whose identity was not noted is skipped.
std::string Store::replaced() const {
  const std::pair<std::string, FileId> files[] = {{kFileName, dbId_}, {std::string(kFileName) + "-wal", walId_}};
  for (const auto& [name, id] : files) {
    if (id.ino == 0) continue;
    struct stat st {};
    if (::fstatat(dirFd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != id.dev ||
        st.st_ino != id.ino)
      return name;
  }
  return {};
}

Result<> Store::copyTo(std::string_view name) {
  const std::string nm(name);
  // Made here, so it has mode 0600 and is new; SQLite fills an empty file.
  auto fd = paths::openOwnFile(dirFd_.get(), dir_, nm, O_RDWR | O_CREAT | O_EXCL, 0600, kRefusedWhy);
  if (!fd) return fail(fd.error());
  // Closed before SQLite opens the file, for the same reason as in open().
  fd->reset();
  // The path SQLite itself opened has its links resolved already, so the copy is made beside that
  // file.
  std::string real = sqlite3_db_filename(db_.get(), "main");
  std::string target = paths::join(paths::dir(real), nm);
  auto st = prepare("VACUUM INTO ?1", "copy");
  if (!st) return fail(st.error());
  sqlite3_bind_text(st->get(), 1, target.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(st->get()) != SQLITE_DONE) {
    Error e = dbError("copy");
    ::unlinkat(dirFd_.get(), nm.c_str(), 0);
    return fail(std::move(e));
  }
  return {};
}

Result<> Store::shrink() {
  if (auto r = exec("PRAGMA incremental_vacuum"); !r) return r;
  // The checkpoint moves the shorter file into place and empties the WAL.
  return exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

int64_t Store::total() const {
  int64_t n = 0;
  for (const auto& [d, c] : counts_) n += c;
  return n;
}

// Needs the table to exist, so setUp() runs it after the schema. These three statements live as
// long as the store, which the persistent flag tells SQLite.
Result<> Store::prepareAll() {
  struct {
    Statement* st;
    const char* sql;
  } all[] = {
      {&insert_, "INSERT INTO result(server, port, identity, made, line) VALUES(?1, ?2, ?3, ?4, ?5)"},
      {&select_,
       "SELECT id, made, line FROM result WHERE server = ?1 AND port = ?2 AND identity = ?3 ORDER BY id LIMIT ?4"},
      {&delete_, "DELETE FROM result WHERE id = ?1"},
  };
  for (auto& s : all) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v3(db_.get(), s.sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
    s.st->reset(st);
    if (rc != SQLITE_OK) return fail(dbError("prepare"));
  }
  return {};
}

Result<> Store::reload() {
  counts_.clear();
  bytes_ = 0;
  // On a blob, length() counts bytes, so the sum agrees with the line.size() that add() counts.
  auto st = prepare("SELECT server, port, identity, COUNT(*), SUM(length(line)) FROM result GROUP BY 1, 2, 3", "count");
  if (!st) return fail(st.error());
  sqlite3_stmt* q = st->get();
  int rc;
  while ((rc = sqlite3_step(q)) == SQLITE_ROW) {
    Dest d{columnText(q, 0), static_cast<uint16_t>(sqlite3_column_int(q, 1)), columnText(q, 2)};
    counts_[d] = sqlite3_column_int64(q, 3);
    bytes_ += static_cast<uint64_t>(sqlite3_column_int64(q, 4));
  }
  if (rc != SQLITE_DONE) return fail(dbError("count"));
  return reloadOldest();
}

// MIN over an empty table still yields one row, holding NULL, which reads as 0. No row at all is
// therefore an error.
Result<> Store::reloadOldest() {
  auto st = prepare("SELECT MIN(made) FROM result", "oldest");
  if (!st) return fail(st.error());
  int rc = sqlite3_step(st->get());
  oldestMade_ = rc == SQLITE_ROW ? sqlite3_column_int64(st->get(), 0) : 0;
  if (rc != SQLITE_ROW) return fail(dbError("oldest"));
  return {};
}

int64_t Store::count(const Dest& d) const {
  auto it = counts_.find(d);
  return it == counts_.end() ? 0 : it->second;
}

Result<> Store::add(const Dest& d, int64_t made, std::string_view line) {
  // Declared before the binding, so that on return the statement drops its pointers into d and
  // line.
  Reset r(insert_);
  bindDest(insert_.get(), d);
  sqlite3_bind_int64(insert_.get(), 4, made);
  sqlite3_bind_blob(insert_.get(), 5, line.data(), static_cast<int>(line.size()), SQLITE_STATIC);
  if (sqlite3_step(insert_.get()) != SQLITE_DONE) return fail(dbError("add"));
  // The empty test is needed because oldestMade_ is 0 then, and no usual time is below it. From
  // empty, made 500 sets 500, and a later 300 sets 300: results need not arrive in the order they
  // were made.
  if (counts_.empty() || made < oldestMade_) oldestMade_ = made;
  ++counts_[d];
  bytes_ += line.size();
  return {};
}

Result<std::vector<Item>> Store::oldest(const Dest& d, size_t n) {
  Reset r(select_);
  sqlite3_stmt* q = select_.get();
  bindDest(q, d);
  sqlite3_bind_int64(q, 4, static_cast<int64_t>(n));
  std::vector<Item> out;
  int rc;
  while ((rc = sqlite3_step(q)) == SQLITE_ROW)
    out.push_back({sqlite3_column_int64(q, 0), sqlite3_column_int64(q, 1), columnText(q, 2)});
  if (rc != SQLITE_DONE) return fail(dbError("read"));
  return out;
}

// All ids go or none. The figures are left to the caller, who lowers them once this has succeeded.
Result<> Store::deleteRows(const std::vector<int64_t>& ids, std::string_view what) {
  if (auto r = exec("BEGIN"); !r) return r;
  for (int64_t id : ids) {
    Reset r(delete_);
    sqlite3_bind_int64(delete_.get(), 1, id);
    if (sqlite3_step(delete_.get()) != SQLITE_DONE) {
      // The message is taken before ROLLBACK, which would overwrite it.
      Error e = dbError(what);
      (void)exec("ROLLBACK");
      return fail(std::move(e));
    }
  }
  // A failed COMMIT can leave the transaction open, and the next BEGIN would then fail; hence the
  // rollback.
  if (auto r = exec("COMMIT"); !r) {
    (void)exec("ROLLBACK");
    return r;
  }
  return {};
}

// The items must be still queued results of d, each listed once: the figures go down by what the
// list says, not by the rows found.
Result<> Store::remove(const Dest& d, const std::vector<Item>& items) {
  if (items.empty()) return {};
  std::vector<int64_t> ids;
  ids.reserve(items.size());
  for (const Item& it : items) ids.push_back(it.id);
  if (auto r = deleteRows(ids, "remove"); !r) return r;
  auto c = counts_.find(d);
  for (const Item& it : items) {
    bytes_ -= std::min<uint64_t>(bytes_, it.line.size());
    if (c != counts_.end()) --c->second;
  }
  if (c != counts_.end() && c->second <= 0) counts_.erase(c);
  // The new oldest is asked of the file, since made times need not follow id order.
  return reloadOldest();
}

// "[100] PROCESS_SERVICE_CHECK_RESULT;web;disk;0;full" gives
// "PROCESS_SERVICE_CHECK_RESULT;web;disk;", so time, state and text play no part. A line with too
// few semicolons is its own key. The result points into the argument and lives no longer than it.
std::string_view checkKey(std::string_view line) {
  const size_t start = line.find("] ");
  if (line.empty() || line[0] != '[' || start == std::string_view::npos) return line;
  std::string_view rest = line.substr(start + 2);
  const bool service = rest.rfind("PROCESS_SERVICE_CHECK_RESULT;", 0) == 0;
  const bool host = rest.rfind("PROCESS_HOST_CHECK_RESULT;", 0) == 0;
  if (!service && !host) return line;
  size_t end = 0;
  for (int fields = service ? 3 : 2; fields > 0; --fields) {
    end = rest.find(';', end);
    if (end == std::string_view::npos) return line;
    ++end;
  }
  return rest.substr(0, end);
}

// With ids 1 to 4 for checks A, B, A, A, all made before the limit, 4 and 2 stay, 3 and 1 go, and
// 2 is returned. Results made at or after the limit are not read, so they do not displace an older
// one.
Result<int64_t> Store::thin(const Dest& d, int64_t before) {
  // Newest first: the first line of a check is the one kept. Only the keys
  // of the checks seen and the ids that go are held, never the lines.
  auto st = prepare(
      "SELECT id, length(line), line FROM result WHERE server = ?1 AND port = ?2 AND identity = ?3 AND made < ?4 "
      "ORDER BY id DESC",
      "thin");
  if (!st) return fail(st.error());
  sqlite3_stmt* q = st->get();
  bindDest(q, d);
  sqlite3_bind_int64(q, 4, before);
  std::set<std::string, std::less<>> seen;
  std::vector<int64_t> gone;
  uint64_t goneBytes = 0;
  int rc;
  while ((rc = sqlite3_step(q)) == SQLITE_ROW) {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(q, 2));
    std::string_view line(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(q, 2)));
    std::string_view key = checkKey(line);
    if (seen.find(key) == seen.end()) {
      // The key is copied, because the view points into SQLite's row buffer, which the next step
      // invalidates.
      seen.emplace(key);
      continue;
    }
    gone.push_back(sqlite3_column_int64(q, 0));
    goneBytes += static_cast<uint64_t>(sqlite3_column_int64(q, 1));
  }
  if (rc != SQLITE_DONE) return fail(dbError("thin"));
  st->reset();
  if (gone.empty()) return 0;
  std::reverse(gone.begin(), gone.end());
  if (auto r = deleteRows(gone, "thin"); !r) return fail(r.error());
  bytes_ -= std::min(bytes_, goneBytes);
  if (auto c = counts_.find(d); c != counts_.end()) {
    c->second -= static_cast<int64_t>(gone.size());
    if (c->second <= 0) counts_.erase(c);
  }
  if (auto r = reloadOldest(); !r) return fail(r.error());
  return static_cast<int64_t>(gone.size());
}

// Takes rows by age first, then by size from what is left. Five lines of 10 bytes, maxBytes 30 and
// only id 4 too old: the age walk takes 4 (40 bytes left), the size walk takes 1 (30 left) and
// stops, and 2 is returned.
Result<int64_t> Store::trim(uint64_t maxBytes, int64_t minMade) {
  // Both bounds are inclusive: exactly maxBytes, or made exactly at minMade, drops nothing.
  if (bytes_ <= maxBytes && (counts_.empty() || oldestMade_ >= minMade)) return 0;
  // Both walks touch only the rows that go: the age walk through the index
  // on made, the size walk from the oldest id up.
  struct Gone {
    int64_t id;
    Dest dest;
    uint64_t size;
  };
  std::vector<Gone> gone;
  std::set<int64_t> ids;
  uint64_t left = bytes_;
  auto walk = [&](const std::string& sql, int64_t arg, bool bySize) -> Result<> {
    auto st = prepare(sql, "trim");
    if (!st) return fail(st.error());
    sqlite3_stmt* q = st->get();
    sqlite3_bind_int64(q, 1, arg);
    int rc = SQLITE_DONE;
    // The size is tested before the step, so no row is read once the bound is met. Stopping this
    // way leaves rc at SQLITE_ROW, which the check below must accept.
    while (!(bySize && left <= maxBytes) && (rc = sqlite3_step(q)) == SQLITE_ROW) {
      Gone g{sqlite3_column_int64(q, 0),
             {columnText(q, 2), static_cast<uint16_t>(sqlite3_column_int(q, 3)), columnText(q, 4)},
             static_cast<uint64_t>(sqlite3_column_int64(q, 1))};
      // A row too old may turn up again in the size walk; counting it twice would end that walk
      // too early.
      if (!ids.insert(g.id).second) continue;
      left -= std::min(left, g.size);
      gone.push_back(std::move(g));
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(dbError("trim"));
    return {};
  };
  const char* cols = "id, length(line), server, port, identity";
  if (auto r = walk(fmt::format("SELECT {} FROM result WHERE made < ?1", cols), minMade, false); !r)
    return fail(r.error());
  // Ids start at 1, so the bound 0 takes in the whole queue and lets both walks bind one argument.
  if (auto r = walk(fmt::format("SELECT {} FROM result WHERE id > ?1 ORDER BY id", cols), 0, true); !r)
    return fail(r.error());
  if (gone.empty()) return 0;

  std::vector<int64_t> order;
  order.reserve(gone.size());
  for (const Gone& g : gone) order.push_back(g.id);
  if (auto r = deleteRows(order, "trim"); !r) return fail(r.error());
  for (const Gone& g : gone) {
    bytes_ -= std::min(bytes_, g.size);
    auto c = counts_.find(g.dest);
    if (c != counts_.end() && --c->second <= 0) counts_.erase(c);
  }
  if (auto r = reloadOldest(); !r) return fail(r.error());
  return static_cast<int64_t>(gone.size());
}

}  // namespace ostrell::deliver
