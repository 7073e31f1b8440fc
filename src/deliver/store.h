#pragma once
// The durable queue of results: one SQLite file in WAL mode. A result is in
// the queue once add() returned; it is written to the file before that
// (synchronous=NORMAL: the commit is in the operating system's hands, so a
// crash or kill -9 of the agent loses nothing; a power cut may lose the last
// commits). Rows leave in the order they came, per destination; ids only grow.
//
// Not thread-safe: the agent uses it from its loop thread only.

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "deliver/destination.h"

namespace ostrell::deliver {

inline constexpr const char* kFileName = "spool.db";
// How the refusal of a spool file or directory that someone else may change
// ends: "refused, since its owner ...".
inline constexpr std::string_view kRefusedWhy = "could forge the results the agent sends, or make it write to any file";

// A prepared statement, finalized when its owner goes.
struct FinalizeStatement {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

struct Item {
  int64_t id = 0;
  int64_t made = 0;  // Unix seconds of the result, as its line says
  std::string line;  // the finished command line, line feed included
};

class Store {
 public:
  // Opens spool.db in the directory held by `dirFd` (its path `dir` is for
  // the texts), creating it 0600 when missing, and checks it. Neither the
  // file nor its -wal and -shm companions are opened through a link, and
  // one owned by another user is refused (the error's tag is
  // paths::kUntrustedTag). Any other error means the file cannot be used: it
  // cannot be opened, is not a database, or fails SQLite's quick check. A
  // file made without incremental auto-vacuum is vacuumed once to switch.
  static Result<std::unique_ptr<Store>> open(int dirFd, const std::string& dir);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  Result<> add(const Dest& d, int64_t made, std::string_view line);
  // Up to n of the destination's oldest results, oldest first.
  Result<std::vector<Item>> oldest(const Dest& d, size_t n);
  // Removes the destination's given results (delivered, or refused by the
  // server) in one commit.
  Result<> remove(const Dest& d, const std::vector<Item>& items);
  // Drops the oldest results until the queued lines take at most maxBytes,
  // and every result made before minMade. Returns how many were dropped.
  Result<int64_t> trim(uint64_t maxBytes, int64_t minMade);
  // Of the destination's results made before `before`, keeps only the
  // newest of each check (checkKey) and drops the others in one commit.
  // Returns how many were dropped.
  Result<int64_t> thin(const Dest& d, int64_t before);
  // Gives the pages of removed results back to the file system, the WAL's
  // included; for when the queue has emptied.
  Result<> shrink();

  // The name of the file (spool.db or its WAL) that is no longer the one
  // this store writes, deleted or replaced; empty while both are in place.
  std::string replaced() const;
  // Writes the whole queue, ids included, into the new file `name` of the
  // directory, which must not exist.
  Result<> copyTo(std::string_view name);

  // Results queued per destination, and the bytes of all queued lines.
  int64_t count(const Dest& d) const;
  int64_t total() const;
  const std::map<Dest, int64_t>& counts() const { return counts_; }
  uint64_t bytes() const { return bytes_; }
  // Made time of the oldest queued result, or 0 when the queue is empty.
  int64_t oldestMade() const { return oldestMade_; }
  const std::string& path() const { return path_; }

 private:
  struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;  // 0: not known
  };
  struct CloseDb {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  Store(std::string path, sqlite3* db) : path_(std::move(path)), db_(db) {}
  // The pragmas, the schema and the statements of a freshly opened file.
  Result<> setUp();
  Result<> exec(const char* sql);
  // A statement for one use; `what` names the step in the error.
  Result<Statement> prepare(const std::string& sql, std::string_view what);
  Result<std::string> pragma(const char* sql);  // the first column of the first row
  Result<> prepareAll();
  Result<> reload();        // counts, bytes and oldest from the file
  Result<> reloadOldest();  // oldest from the file
  // Deletes the rows in one commit; `what` names the step in the error.
  Result<> deleteRows(const std::vector<int64_t>& ids, std::string_view what);
  Error dbError(std::string_view what) const;

  std::string dir_;
  std::string path_;
  UniqueFd dirFd_;
  FileId dbId_, walId_;
  // Declared before the statements, so it closes after they are finalized.
  std::unique_ptr<sqlite3, CloseDb> db_;
  Statement insert_;
  Statement select_;
  Statement delete_;
  std::map<Dest, int64_t> counts_;
  uint64_t bytes_ = 0;
  int64_t oldestMade_ = 0;
};

// The made time of a finished line: the Unix seconds between its leading
// brackets, or 0 when the line does not begin that way.
int64_t lineTime(std::string_view line);

// The check a finished line reports on: its command and host, and its
// service for a service's result; the whole line when it is none of these.
std::string_view checkKey(std::string_view line);

}  // namespace ostrell::deliver
