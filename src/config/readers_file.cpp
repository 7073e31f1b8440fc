#include "config/readers_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/paths.h"

namespace ostrell::config {

namespace {

// Closes the descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

const char* kindOf(mode_t m) {
  if (S_ISFIFO(m)) return "a named pipe (FIFO)";
  if (S_ISCHR(m)) return "a character device";
  if (S_ISBLK(m)) return "a block device";
  if (S_ISSOCK(m)) return "a socket";
  return "not a regular file";
}

Error notRegular(const std::string& path, mode_t m) {
  // As reading a directory has always been reported.
  if (S_ISDIR(m)) return errnoError("read", path, EISDIR);
  return Error(fmt::format("{}: is {}, not a regular file; only regular files are read", path, kindOf(m)));
}

Error tooBig(const std::string& path, unsigned long long size) {
  return Error(fmt::format("{}: is {} bytes, more than the {} bytes (1 MiB) a configuration file may hold", path, size,
                           kMaxConfigFileSize));
}

unsigned perms(mode_t m) { return static_cast<unsigned>(m & 07777); }

}  // namespace

Result<ConfigFile> readConfigFile(const std::string& path, Trust trust) {
  ConfigFile out;
  // Look before opening: opening a device can itself do something (a tape
  // rewinds, a watchdog arms).
  if (::stat(path.c_str(), &out.st) != 0) return fail(errnoError("stat", path, errno));
  if (!S_ISREG(out.st.st_mode)) return fail(notRegular(path, out.st.st_mode));
  // O_NONBLOCK: should the path be swapped for a FIFO after the look, the
  // open does not wait for a writer, and fstat below refuses it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return fail(errnoError("open", path, errno));
  if (::fstat(fd.get(), &out.st) != 0) return fail(errnoError("stat", path, errno));
  if (!S_ISREG(out.st.st_mode)) return fail(notRegular(path, out.st.st_mode));
  if (trust == Trust::AgentsOnly) {
    if (auto trusted = paths::checkOwnerAndMode(path, out.st, "could make the agent run any program"); !trusted)
      return fail(trusted.error());
  }
  if (static_cast<unsigned long long>(out.st.st_size) > kMaxConfigFileSize)
    return fail(tooBig(path, static_cast<unsigned long long>(out.st.st_size)));

  // The file may grow while it is read: never take more than the limit.
  const size_t most = kMaxConfigFileSize + 1;
  out.content.resize(static_cast<size_t>(out.st.st_size) + 1);
  size_t got = 0;
  for (;;) {
    if (got == out.content.size()) {
      if (got == most) break;
      out.content.resize(std::min(most, got * 2));
    }
    ssize_t n = ::read(fd.get(), out.content.data() + got, out.content.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxConfigFileSize) return fail(tooBig(path, got));
  out.content.resize(got);
  return out;
}

Result<> checkFolderTrusted(const std::string& dir, const struct stat& st) {
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return fail(
        fmt::format("check folder {} is writable by group or others (mode {:04o}); its definitions are "
                    "refused, since they could make the agent run any program (chmod go-w {})",
                    dir, perms(st.st_mode), dir));
  return {};
}

}  // namespace ostrell::config
