#include "config/workdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/paths.h"

namespace ostrell::config {

NewDirs::~NewDirs() {
  for (auto& [fd, path] : made_) ::close(fd);
}

MaybeError NewDirs::create(const std::string& p, mode_t mode) {
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return errnoError("mkdir", p, ENOTDIR);
  }
  std::string parent = paths::dir(p);
  if (parent != p && parent != "." && parent != "/") {
    if (auto e = create(parent, mode)) return e;
  }
  if (::mkdir(p.c_str(), mode) != 0) {
    int err = errno;
    if (err == EEXIST && paths::isDirectory(p)) return std::nullopt;  // made by someone else meanwhile
    return errnoError("mkdir", p, err);
  }
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errnoError("open", p, errno);
  made_.emplace_back(fd, p);
  return std::nullopt;
}

MaybeError NewDirs::chownAll(uid_t uid, gid_t gid) const {
  for (const auto& [fd, path] : made_)
    if (::fchown(fd, uid, gid) != 0) return errnoError("chown", path, errno);
  return std::nullopt;
}

}  // namespace ostrell::config
