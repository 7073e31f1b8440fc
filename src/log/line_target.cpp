#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/paths.h"
#include "base/quote.h"
#include "log/targets.h"

namespace ostrell::log {

namespace {
bool isRegularFile(int fd) {
  struct stat st {};
  return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}
}  // namespace

LineTarget::LineTarget(int fd, bool owned, std::string path, bool debug, std::string prefix)
    : fd_(fd),
      owned_(owned),
      plainFile_(owned && isRegularFile(fd)),
      path_(std::move(path)),
      debug_(debug),
      prefix_(std::move(prefix)) {}

LineTarget::~LineTarget() { shutdown(); }

Result<> LineTarget::setup() {
  if (fd_ < 0) return fail("log file " + path_ + " is not open");
  return {};
}

void LineTarget::write(Severity sev, const std::source_location& loc, std::string_view text) {
  if (sev == Severity::Debug && !debug_) return;
  if (fd_ < 0) return;
  // The line may reach a terminal (standard error, a `tail -f`): text from a
  // check, a server or a file must not act on it.
  const std::string l = fileLine(sev, loc, escapeControls(text, KeepControls::Tab), debug_, prefix_);
  if (plainFile_) {
    writeAll(fd_, l.data(), l.size());
    return;
  }
  // A standard stream, or a log file that is a FIFO, may be a pipe whose
  // reader has gone; the SIGPIPE of that write must not end the agent. Block
  // it for this write and take back one that this write raised.
  sigset_t pipeSet, old, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  if (pthread_sigmask(SIG_BLOCK, &pipeSet, &old) != 0) return;
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  if (!writeAll(fd_, l.data(), l.size()) && errno == EPIPE && !wasPending) {
    timespec zero{};
    sigtimedwait(&pipeSet, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void LineTarget::shutdown() {
  if (owned_ && fd_ >= 0) ::close(fd_);
  if (owned_) fd_ = -1;
}

UniqueFd openFirstLogFile(const std::vector<std::string>& candidates, std::string& path,
                          std::vector<std::string>* refused) {
  for (const auto& cand : candidates) {
    auto p = paths::canonicalise(cand);
    if (!p) continue;
    const std::string folder = paths::dir(*p);
    if (!paths::mkdirAll(folder, 0755)) continue;
    // Root appends to the file: whoever may change its folder, or one above
    // it, could put a link to any file of root's in its place.
    auto held = paths::openOwnDir(folder, "could make the agent write its log into any file");
    if (!held) {
      if (refused && held.error().tag == paths::kUntrustedTag) refused->push_back(held.error().text());
      continue;
    }
    const std::string name(p->substr(p->rfind('/') + 1));
    int fd;
    do {
      fd = ::openat(held->get(), name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) continue;
    path = *p;
    return UniqueFd(fd);
  }
  return UniqueFd();
}

}  // namespace ostrell::log
