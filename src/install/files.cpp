/*
 * Replaces files through a temporary neighbour, runs the label tool and finds the path of the
 * running program. replaceFile completes the new file under a TempFile guard and renames it as the
 * last step, so an error on the way removes the temporary and leaves the target as it was. relabel
 * looks its tool up with findOnPath and runs it with runQuiet; finding no tool counts as success.
 */
#include "install/files.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/paths.h"
#include "base/unique_fd.h"

extern char** environ;

namespace ostrell::install {

namespace {

// Closes the descriptor and removes the temporary file unless released.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    fd_.reset();
    // An empty path_ means there is nothing to remove. replaceFile calls release() after the
    // rename, when the temporary name is gone.
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // Gives the descriptor up before closing it, so the destructor cannot close the same number
  // again. path_ stays set, so a failed close or rename still removes the file.
  int close() { return ::close(fd_.release()); }
  void release() { path_.clear(); }

 private:
  UniqueFd fd_;
  std::string path_;
};

Result<std::string> findOnPath(std::string_view prog) {
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  size_t i = 0;
  // Splits at colons; "/usr/bin::bin:/sbin" yields four entries, of which only /usr/bin and /sbin
  // are searched.
  while (i <= path.size()) {
    size_t j = path.find(':', i);
    if (j == std::string_view::npos) j = path.size();
    std::string d(path.substr(i, j - i));
    i = j + 1;
    // An empty entry means the working directory; a tool run as root is
    // never taken from there.
    if (d.empty() || d[0] != '/') continue;
    std::string cand = paths::join(d, prog);
    struct stat st {};
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) return cand;
  }
  return std::string();
}

Result<> runQuiet(const std::string& prog, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(prog.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::string shown = prog;
  for (const auto& a : args) shown += " " + a;

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // File actions run in the order added, so descriptor 1 is already /dev/null when 2 becomes its
  // copy.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself and need not set errno.
  if (rc != 0) return fail(errnoError("exec", shown, rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(errnoError("wait", shown, errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return fail(shown + ": exit status " + std::to_string(WEXITSTATUS(status)));
  return fail(shown + ": killed by signal " + std::to_string(WTERMSIG(status)));
}

}  // namespace

Result<> replaceFile(const std::string& target, std::string_view content, mode_t newMode) {
  mode_t mode = newMode;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    // Drops the file type and keeps permission, set-id and sticky bits: 0100755 becomes 0755.
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return fail(errnoError("stat", target, errno));
  }

  // The temporary shares the target's directory because rename cannot cross file systems. For
  // /usr/local/bin/ostrell the template is /usr/local/bin/.ostrell.XXXXXX.
  std::string tmpl = paths::join(paths::dir(target), "." + target.substr(target.rfind('/') + 1) + ".XXXXXX");
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fail(errnoError("open", tmpl, errno));
  TempFile tmp(fd, name.data());

  // write may take fewer bytes than asked, so off advances by what was accepted until all content
  // is out.
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(tmp.fd(), content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("write", tmp.path(), errno));
    }
    off += static_cast<size_t>(n);
  }
  int r;
  while ((r = ::fchown(tmp.fd(), 0, 0)) != 0 && errno == EINTR) {
  }
  if (r != 0) return fail(errnoError("chown", target, errno));
  // After chown, which may clear set-id bits.
  if (::fchmod(tmp.fd(), mode) != 0) return fail(errnoError("chmod", target, errno));
  // Flushed before the rename, so that the target's name is not given to content still waiting to
  // be written.
  if (::fsync(tmp.fd()) != 0) return fail(errnoError("sync", tmp.path(), errno));
  if (tmp.close() != 0) return fail(errnoError("close", tmp.path(), errno));
  if (::rename(tmp.path().c_str(), target.c_str()) != 0) return fail(errnoError("rename", target, errno));
  tmp.release();
  return {};
}

Result<> relabel(const std::string& /*dir*/) {
  auto prog = findOnPath("restorecon");
  if (!prog) return fail(prog.error());
  if (prog->empty()) return {};
  for (const char* d : {"/usr/local/bin", "/etc/systemd/system"}) {
    if (auto r = runQuiet(*prog, {"-R", d}); !r) return r;
  }
  return {};
}

Result<std::string> selfExe() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return fail(errnoError("readlink", "/proc/self/exe", errno));
    // readlink cuts a long path silently, so a completely filled buffer may hold a truncated one.
    // The size then doubles from 4096 up to 1 MiB before giving up.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    if (buf.size() >= (1u << 20)) return fail(errnoError("readlink", "/proc/self/exe", ENAMETOOLONG));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace ostrell::install
