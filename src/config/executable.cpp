/*
 * Judges whether a program file may be executed by the account a check runs as, from the file's
 * mode bits and the account's ids. The account comes from the check's user name or, without one,
 * from the effective user id; its group list is fetched only when neither root nor ownership
 * settles the class.
 */
#include "config/executable.h"

#include <fmt/format.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/users.h"

namespace ostrell::config {

namespace {

// Whether `user` (with its primary group `gid`) is in group `g`.
bool inGroup(const std::string& user, gid_t gid, gid_t g) {
  if (gid == g) return true;
  int n = 32;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  // A member of more groups than the buffer holds: the call says how many.
  for (int tries = 0; tries < 3; ++tries) {
    int got = n;
    if (::getgrouplist(user.c_str(), gid, groups.data(), &got) >= 0) {
      for (int i = 0; i < got; ++i)
        if (groups[static_cast<size_t>(i)] == g) return true;
      return false;
    }
    // A reported need above n sets the next size; otherwise the buffer doubles, 32 to 64, capped
    // at 65536.
    n = std::min(got > n ? got : n * 2, 65536);
    groups.resize(static_cast<size_t>(n));
  }
  return false;
}

}  // namespace

Result<> executableFor(const CheckConfig& c) {
  struct stat st {};
  if (::stat(c.Executable.c_str(), &st) != 0) return fail(errnoError("stat", c.Executable, errno));
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("program '{}' is not a regular file", c.Executable));

  auto u = c.Username ? users::byName(*c.Username) : users::byId(::geteuid());
  if (!u) return fail(u.error());
  bool ok = false;
  // The first class that matches decides alone, as in the kernel: a file of mode 0655 is refused
  // to its owner, although group and others may execute it.
  if (u->uid == 0)
    ok = (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
  else if (st.st_uid == u->uid)
    ok = (st.st_mode & S_IXUSR) != 0;
  else if (inGroup(u->name, u->gid, st.st_gid))
    ok = (st.st_mode & S_IXGRP) != 0;
  else
    ok = (st.st_mode & S_IXOTH) != 0;
  if (ok) return {};
  auto owner = users::byId(st.st_uid);
  return fail(
      fmt::format("program '{}' is not executable by user '{}' (mode {:04o}, owner {}); make it executable "
                  "(chmod +x {})",
                  c.Executable, u->name, static_cast<unsigned>(st.st_mode & 07777),
                  owner ? owner->name : std::to_string(st.st_uid), c.Executable));
}

}  // namespace ostrell::config
