#include "config/workdir.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string_view>
#include <vector>

#include "base/paths.h"

namespace ostrell::config {

namespace {

// O_PATH: walking needs search permission only, as the kernel's own lookup
// does, not the right to read every directory on the way.
constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Attempts at one component when it keeps changing under the walk (made or
// removed by someone else between two steps).
constexpr int kMaxAttempts = 4;

// A parent the walk makes stays root's and readable, as mkdir -p leaves one.
constexpr mode_t kParentMode = 0755;

std::string under(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir == "/") return "/" + std::string(name);
  return dir + "/" + std::string(name);
}

// Puts the components of `p` in front of `todo`, in order; "" and "." name
// no step.
void prepend(std::deque<std::string>& todo, std::string_view p) {
  const std::vector<std::string_view> parts = paths::components(p);
  todo.insert(todo.begin(), parts.begin(), parts.end());
}

}  // namespace

Result<> NewDirs::create(const std::string& path, mode_t mode) {
  if (path.empty()) return fail(errnoError("mkdir", path, ENOENT));
  const bool absolute = path.front() == '/';
  // `cur` holds the directory reached so far and `at` names it by a path
  // without links, for messages.
  std::string at = absolute ? "/" : "";
  UniqueFd cur(::open(absolute ? "/" : ".", kDirFlags));
  if (!cur.valid()) return fail(errnoError("open", absolute ? "/" : ".", errno));
  const uid_t self = ::geteuid();

  std::deque<std::string> todo;
  prepend(todo, path);
  int links = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.front());
    todo.pop_front();
    const std::string shown = under(at, name);
    bool made = false;
    bool followed = false;
    UniqueFd next;
    for (int attempt = 0; !next.valid() && !followed; ++attempt) {
      if (attempt == kMaxAttempts) return fail(errnoError("open", shown, EAGAIN));
      next.reset(::openat(cur.get(), name.c_str(), kDirFlags));
      if (next.valid()) break;
      const int err = errno;
      if (err == ENOENT && !made && name != "..") {
        if (::mkdirat(cur.get(), name.c_str(), todo.empty() ? mode : kParentMode) == 0) {
          made = true;
          if (afterMkdir_) afterMkdir_(shown);
        } else if (errno != EEXIST) {  // EEXIST: made by someone else meanwhile; open theirs
          return fail(errnoError("mkdir", shown, errno));
        }
        continue;
      }
      if (err != ELOOP && err != ENOTDIR) return fail(errnoError("open", shown, err));

      // Not a directory: a link, or a file that ends the walk.
      UniqueFd link(::openat(cur.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!link.valid()) return fail(errnoError("open", shown, errno));
      struct stat st {};
      if (::fstat(link.get(), &st) != 0) return fail(errnoError("stat", shown, errno));
      if (S_ISDIR(st.st_mode)) continue;  // swapped back meanwhile
      if (!S_ISLNK(st.st_mode)) return fail(errnoError("mkdir", shown, ENOTDIR));
      // Only the owner can say where a link points; a link root does not
      // own may aim anywhere.
      if (st.st_uid != 0 && st.st_uid != self)
        return fail(fmt::format("mkdir {}: {} is a link owned by uid {}, not by root; such a link is not followed",
                                path, shown, st.st_uid));
      if (++links > kMaxLinks) return fail(errnoError("mkdir", path, ELOOP));
      // The target is read from the link just checked, not looked up again.
      char target[PATH_MAX];
      ssize_t n = ::readlinkat(link.get(), "", target, sizeof target);
      if (n < 0) return fail(errnoError("readlink", shown, errno));
      if (static_cast<size_t>(n) == sizeof target) return fail(errnoError("readlink", shown, ENAMETOOLONG));
      std::string_view t(target, static_cast<size_t>(n));
      if (t.empty()) return fail(errnoError("mkdir", shown, ENOENT));
      if (t.front() == '/') {
        cur.reset(::open("/", kDirFlags));
        if (!cur.valid()) return fail(errnoError("open", "/", errno));
        at = "/";
      }
      prepend(todo, t);
      followed = true;
    }
    if (followed) continue;

    if (made) {
      // Only the directory made here may be handed over: one that another
      // user swapped in under its name is refused.
      struct stat st {};
      if (::fstat(next.get(), &st) != 0) return fail(errnoError("stat", shown, errno));
      if (st.st_uid != self)
        return fail(
            fmt::format("mkdir {}: replaced by a directory of uid {} before it could be opened", shown, st.st_uid));
      UniqueFd keep(::fcntl(next.get(), F_DUPFD_CLOEXEC, 0));
      if (!keep.valid()) return fail(errnoError("open", shown, errno));
      made_.push_back(Made{std::move(keep), shown, todo.empty()});
    }
    cur = std::move(next);
    at = shown;
  }
  return {};
}

Result<> NewDirs::chownOwn(uid_t uid, gid_t gid) const {
  for (const auto& m : made_)
    if (m.own && ::fchownat(m.fd.get(), "", uid, gid, AT_EMPTY_PATH) != 0)
      return fail(errnoError("chown", m.path, errno));
  return {};
}

}  // namespace ostrell::config
