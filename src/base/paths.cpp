/*
 * Path arithmetic on text, small file-system helpers, and opens that judge who could change what
 * they open. The text part rests on clean(), which rebuilds a path from the steps components()
 * yields; joined, parent and canonicalised paths all pass through it. The guarded opens work on
 * descriptors instead: openOwnDir() walks down from / and returns the last folder held open, and
 * openOwnFile() opens a name relative to such a descriptor. Both finish with checkOwnerAndMode()
 * on an fstat of what was opened, so a rename afterwards cannot change what was judged.
 */
#include "base/paths.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <vector>

#include "base/users.h"

namespace ostrell::paths {

// The views point into `p`, so the text behind it must outlive the result.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (!seg.empty() && seg != ".") out.push_back(seg);
  }
  return out;
}

std::string clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  for (std::string_view seg : components(p)) {
    if (seg == "..") {
      // A ".." cancels the step before it, unless there is none or that step is itself a kept
      // "..". So "a/../../b" becomes "../b", while "/../b" becomes "/b" because a rooted path
      // drops what would climb above /.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  // Every step of a relative path may have cancelled out, as in "a/..", which is the current
  // directory.
  if (out.empty()) return ".";
  return out;
}

std::string join(std::string_view d, std::string_view name) {
  // Without this an empty `d` would put a slash in front and turn a relative name into a path from
  // /.
  if (d.empty()) return clean(name);
  std::string s(d);
  s += '/';
  s += name;
  return clean(s);
}

std::string dir(std::string_view p) {
  size_t k = p.rfind('/');
  if (k == std::string_view::npos) return ".";
  // The slash is kept in the cut so that "/a" yields "/" rather than an empty text, which clean()
  // would turn into ".". A trailing slash counts as a separator too: "/a/b/" gives "/a/b".
  return clean(p.substr(0, k + 1));
}

Result<std::string> homeDir(std::string_view user) {
  if (user.empty()) {
    // An empty HOME counts as unset and falls through to the user database.
    if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
    auto self = users::current();
    if (!self) return fail(self.error());
    return self->home;
  }
  auto u = users::byName(std::string(user));
  if (!u) return fail(u.error());
  return u->home;
}

Result<std::string> canonicalise(std::string_view p) {
  std::string s(p);
  if (!s.empty() && s[0] == '~') {
    size_t slash = s.find('/');
    // The name between "~" and the first slash: in "~bob/x" the slash is at 4, so 3 characters
    // from 1 give "bob". In "~/x" the length is 0, and the empty name makes homeDir() pick the
    // current user.
    std::string_view user = std::string_view(s).substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    auto home = homeDir(user);
    if (!home) return fail(home.error());
    s = *home + (slash == std::string::npos ? "" : s.substr(slash));
  }
  if (s.empty() || s[0] != '/') {
    std::vector<char> buf(4096);
    while (!getcwd(buf.data(), buf.size())) {
      // Only a buffer that is too small is worth another try. The size doubles from 4096 bytes,
      // and the last attempt is made with 2 MiB.
      if (errno != ERANGE || buf.size() > (1u << 20)) return fail(errnoError("getwd", "", errno));
      buf.resize(buf.size() * 2);
    }
    s = std::string(buf.data()) + "/" + s;
  }
  return clean(s);
}

Result<bool> exists(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) return true;
  // ENOENT also covers a link whose target is missing, since stat follows links.
  if (errno == ENOENT) return false;
  return fail(errnoError("stat", p, errno));
}

bool isDirectory(const std::string& p) {
  struct stat st {};
  // A path that cannot be examined reads as false here, unlike in exists(), which reports the
  // error.
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<> mkdirAll(const std::string& p, mode_t mode) {
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(errnoError("mkdir", p, ENOTDIR));
  }
  std::string parent = dir(p);
  // Recursion ends at a parent that needs no creating: "." for a bare name, "/" for a rooted one.
  // The comparison with `p` stops it where dir() returns its own argument.
  if (parent != p && parent != "." && parent != "/") {
    if (auto r = mkdirAll(parent, mode); !r) return r;
  }
  if (::mkdir(p.c_str(), mode) != 0) {
    // Saved first, because the stat inside isDirectory() may overwrite errno.
    int err = errno;
    // Another process may have made the directory since the stat above. A trailing slash ends here
    // as well: for "/a/b/" the parent is "/a/b", so the recursion has already created it.
    if (err == EEXIST && isDirectory(p)) return {};
    return fail(errnoError("mkdir", p, err));
  }
  return {};
}

Result<std::string> readFile(const std::string& p) {
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(errnoError("open", p, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("read", p, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<> writeFile(const std::string& p, std::string_view content, mode_t mode) {
  UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return fail(errnoError("open", p, errno));
  size_t off = 0;
  // write() may take fewer bytes than offered, so the loop goes on from `off`. Empty content skips
  // it and leaves the file truncated.
  while (off < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("write", p, errno));
    }
    off += static_cast<size_t>(n);
  }
  // A failed close can be the first word of a failed write.
  if (::close(fd.release()) != 0) return fail(errnoError("close", p, errno));
  return {};
}

namespace {

// Drops the file type and keeps the permission, set-id and sticky bits: 0100664 is shown as 0664.
unsigned perms(mode_t m) { return static_cast<unsigned>(m & 07777); }

Error untrusted(std::string text) { return Error(std::move(text), kUntrustedTag); }

Error isLink(const std::string& path, std::string_view why) {
  return untrusted(fmt::format("{}: is a symbolic link; refused, since {}", path, why));
}

}  // namespace

// Looks only at `st`, never at the path, which serves the texts; pass the status of an open
// descriptor so that the verdict holds for the object in use. Mode 0644 passes, while 0664 has the
// group write bit and is refused.
Result<> checkOwnerAndMode(const std::string& path, const struct stat& st, std::string_view why) {
  const uid_t self = ::geteuid();
  if (st.st_uid != 0 && st.st_uid != self)
    return fail(
        untrusted(fmt::format("{}: is owned by uid {}, not by root or the agent's own user (uid {}); refused, since "
                              "its owner {}",
                              path, st.st_uid, self, why)));
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return fail(
        untrusted(fmt::format("{}: is writable by group or others (mode {:04o}); refused, since they {} "
                              "(chmod go-w {})",
                              path, perms(st.st_mode), why, path)));
  return {};
}

namespace {

// O_PATH gives a handle to step from and examine without needing read permission on the folder.
// With O_NOFOLLOW and O_DIRECTORY a link does not open, which is how the walk notices one.
constexpr int kWalkFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Links followed on one path, as many as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

std::string under(const std::string& at, std::string_view name) {
  return at == "/" ? "/" + std::string(name) : at + "/" + std::string(name);
}

// Whether the folder `at` on the way to `dir` may hold what comes after it:
// whoever else may write it could swap the next step for one of their own.
// A root-owned folder with the sticky bit (/tmp) lets no one rename or
// remove another's entry, so it may be crossed.
Result<> judgeStep(const std::string& dir, const std::string& at, const struct stat& st, std::string_view why) {
  const uid_t self = ::geteuid();
  if (st.st_uid != 0 && st.st_uid != self)
    return fail(untrusted(
        fmt::format("{}: the folder {} on its path is owned by uid {}, not by root or the agent's own user (uid {}); "
                    "refused, since its owner {}",
                    dir, at, st.st_uid, self, why)));
  // Both halves of the exception are needed: a root-owned 1777 folder may be crossed, but one with
  // the same mode owned by the agent's user may not, nor a root-owned 0777 one.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_uid == 0 && (st.st_mode & S_ISVTX)))
    return fail(untrusted(fmt::format(
        "{}: the folder {} on its path (owned by uid {}) is writable by group or others (mode {:04o}); refused, "
        "since they {} (chmod go-w {})",
        dir, at, st.st_uid, perms(st.st_mode), why, at)));
  return {};
}

}  // namespace

// Error texts show `path` as the caller gave it or the step that failed, while the walk uses
// `dir`, made absolute and cleaned. Each turn judges the folder it stands in before taking the
// next step, so for "/a/b" it judges "/", then "/a", and leaves "b" to the stricter check at the
// end.
Result<UniqueFd> openOwnDir(const std::string& path, std::string_view why) {
  std::string dir = path;
  if (dir.empty() || dir.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return fail(errnoError("getcwd", path, errno));
    dir = join(cwd, dir);
  }
  dir = clean(dir);

  // Walk from / one folder at a time, each opened relative to the last, so
  // the folder judged is the folder the next step is taken in.
  std::deque<std::string> todo;
  // The steps are copied into strings because later ones may come from a link target, whose buffer
  // lasts only one turn.
  for (auto c : components(dir)) todo.emplace_back(c);
  std::string at = "/";
  UniqueFd cur(::open("/", kWalkFlags));
  if (!cur.valid()) return fail(errnoError("open", "/", errno));
  int links = 0;
  std::string last = ".";  // "/" itself when the path has no steps
  while (!todo.empty()) {
    struct stat st {};
    if (::fstat(cur.get(), &st) != 0) return fail(errnoError("stat", at, errno));
    if (auto r = judgeStep(path, at, st, why); !r) return fail(std::move(r.error()));
    const std::string name = std::move(todo.front());
    todo.pop_front();
    const std::string shown = under(at, name);
    if (todo.empty()) {  // the last folder is judged below, on its own
      last = name;
      break;
    }
    UniqueFd next(::openat(cur.get(), name.c_str(), kWalkFlags));
    if (next.valid()) {
      cur = std::move(next);
      // `at` is used for texts alone. After a ".." step from a link target it can read "/var/..",
      // while `cur` holds the real folder.
      at = shown;
      continue;
    }
    // A link shows up as one of these two codes, depending on which open flag the kernel tests
    // first. Other errors, such as a missing folder, end the walk.
    if (errno != ELOOP && errno != ENOTDIR) return fail(errnoError("open", shown, errno));
    // A link on the way counts only when its owner is trusted too (the
    // shipped /var/run -> /run); its target is read from the link itself.
    UniqueFd link(::openat(cur.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!link.valid()) return fail(errnoError("open", shown, errno));
    if (::fstat(link.get(), &st) != 0) return fail(errnoError("stat", shown, errno));
    // O_DIRECTORY also turns away plain files and the like, which are no links to follow.
    if (!S_ISLNK(st.st_mode)) return fail(errnoError("open", shown, ENOTDIR));
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
      return fail(untrusted(fmt::format("{}: {} on its path is a link owned by uid {}; refused, since its owner {}",
                                        path, shown, st.st_uid, why)));
    // Links that point at each other would keep the walk going for ever; the 41st link ends it.
    if (++links > kMaxLinks) return fail(errnoError("open", path, ELOOP));
    char target[PATH_MAX];
    // The empty name makes readlinkat read the link held by the descriptor, so the target comes
    // from the very link whose owner was just checked.
    const ssize_t n = ::readlinkat(link.get(), "", target, sizeof target);
    if (n < 0) return fail(errnoError("readlink", shown, errno));
    // readlinkat adds no terminating zero and cuts silently, so a full buffer may hold only part
    // of the target. Turning away an empty target also keeps t.front() below valid.
    if (n == 0 || static_cast<size_t>(n) == sizeof target) return fail(errnoError("readlink", shown, ENAMETOOLONG));
    const std::string_view t(target, static_cast<size_t>(n));
    // The rest of the path after the link's target; ".." steps are taken
    // as the kernel takes them, from where the walk stands.
    std::vector<std::string_view> parts = components(t);
    // With "/var/run/x" and the link /var/run -> /run, the steps left go from [x] to [run, x] and
    // the walk restarts at /. A relative target goes on from `cur`, the folder that holds the
    // link.
    todo.insert(todo.begin(), parts.begin(), parts.end());
    if (t.front() == '/') {
      cur.reset(::open("/", kWalkFlags));
      if (!cur.valid()) return fail(errnoError("open", "/", errno));
      at = "/";
    }
  }

  struct stat st {};
  // Looking before opening gives a link its own refusal, even where the open would report it as
  // ENOTDIR.
  if (::fstatat(cur.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errnoError("stat", path, errno));
  if (S_ISLNK(st.st_mode)) return fail(isLink(path, fmt::format("whoever made it {}", why)));
  // O_NOFOLLOW: should the directory be swapped for a link after the look,
  // the open fails rather than following it.
  UniqueFd fd(::openat(cur.get(), last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP) return fail(isLink(path, fmt::format("whoever made it {}", why)));
    return fail(errnoError("open", path, errno));
  }
  // Read again from the open descriptor: the earlier look was by name, and the entry may have
  // changed since.
  if (::fstat(fd.get(), &st) != 0) return fail(errnoError("stat", path, errno));
  if (auto r = checkOwnerAndMode(path, st, why); !r) return fail(std::move(r.error()));
  return fd;
}

// Judges the file alone; the directory behind `dirFd` should already have passed openOwnDir().
// `name` should be a single component, since O_NOFOLLOW covers only the last one and openat
// ignores `dirFd` for an absolute name.
Result<UniqueFd> openOwnFile(int dirFd, const std::string& dir, std::string_view name, int flags, mode_t mode,
                             std::string_view why) {
  const std::string path = join(dir, name);
  const std::string nm(name);
  // O_NONBLOCK: a FIFO put in its place opens without waiting for a writer,
  // and is refused below.
  UniqueFd fd(::openat(dirFd, nm.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode));
  if (!fd.valid()) {
    if (errno == ELOOP) return fail(isLink(path, fmt::format("whoever made it {}", why)));
    return fail(errnoError("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errnoError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(untrusted(fmt::format("{}: is not a regular file; refused", path)));
  if (auto r = checkOwnerAndMode(path, st, why); !r) return fail(std::move(r.error()));
  return fd;
}

}  // namespace ostrell::paths
