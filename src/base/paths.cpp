#include "base/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/users.h"

namespace ostrell::paths {

std::string clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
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
  if (out.empty()) return ".";
  return out;
}

std::string join(std::string_view d, std::string_view name) {
  if (d.empty()) return clean(name);
  std::string s(d);
  s += '/';
  s += name;
  return clean(s);
}

std::string dir(std::string_view p) {
  size_t k = p.rfind('/');
  if (k == std::string_view::npos) return ".";
  return clean(p.substr(0, k + 1));
}

Result<std::string> homeDir(std::string_view user) {
  if (user.empty()) {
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
    std::string_view user = std::string_view(s).substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    auto home = homeDir(user);
    if (!home) return fail(home.error());
    s = *home + (slash == std::string::npos ? "" : s.substr(slash));
  }
  if (s.empty() || s[0] != '/') {
    std::vector<char> buf(4096);
    while (!getcwd(buf.data(), buf.size())) {
      if (errno != ERANGE || buf.size() > (1u << 20)) return fail(errnoError("getwd", "", errno));
      buf.resize(buf.size() * 2);
    }
    s = std::string(buf.data()) + "/" + s;
  }
  return clean(s);
}

Result<bool> exists(const std::string& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(errnoError("stat", p, errno));
}

bool isDirectory(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

MaybeError mkdirAll(const std::string& p, mode_t mode) {
  struct stat st{};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return errnoError("mkdir", p, ENOTDIR);
  }
  std::string parent = dir(p);
  if (parent != p && parent != "." && parent != "/") {
    if (auto e = mkdirAll(parent, mode)) return e;
  }
  if (::mkdir(p.c_str(), mode) != 0) {
    int err = errno;
    if (err == EEXIST && isDirectory(p)) return std::nullopt;
    return errnoError("mkdir", p, err);
  }
  return std::nullopt;
}

Result<std::string> readFile(const std::string& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError("open", p, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(errnoError("read", p, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

MaybeError writeFile(const std::string& p, std::string_view content, mode_t mode) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return errnoError("open", p, errno);
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return errnoError("write", p, err);
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return errnoError("close", p, errno);
  return std::nullopt;
}

}  // namespace ostrell::paths
