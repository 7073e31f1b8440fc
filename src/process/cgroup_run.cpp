#include "process/cgroup_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace ostrell::exec {

namespace {

// A check's cgroup holds its runs in progress and what kept processes
// hold on to; more than this many entries are left for the next sweep.
constexpr size_t kMaxSweep = 4096;
// A leaf name taken by an earlier life of the agent is skipped, this many times at most.
constexpr int kMaxNameTries = 64;

std::atomic<uint64_t> nextRun{1};

// The leaves of the runs in progress. Runs are made and ended on the
// agent's loop; the lock only keeps a test with loops of its own honest.
std::mutex liveLock;
std::unordered_set<std::string>& live() {
  static auto* names = new std::unordered_set<std::string>();
  return *names;
}

}  // namespace

bool runCgroupLive(std::string_view name) {
  std::lock_guard<std::mutex> g(liveLock);
  return live().contains(std::string(name));
}

void sweepRunCgroups(int check) {
  int rfd = ::openat(check, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rfd < 0) return;
  DIR* d = ::fdopendir(rfd);
  if (d == nullptr) {
    ::close(rfd);
    return;
  }
  std::vector<std::string> stale;
  size_t seen = 0;
  while (const dirent* e = ::readdir(d)) {
    if (++seen > kMaxSweep) break;
    if (e->d_type != DT_DIR || e->d_name[0] == '.') continue;
    if (!runCgroupLive(e->d_name)) stale.emplace_back(e->d_name);
  }
  ::closedir(d);
  // Only an empty cgroup can be removed: one with processes stays.
  for (const auto& s : stale) (void)::unlinkat(check, s.c_str(), AT_REMOVEDIR);
}

Result<RunCgroup> RunCgroup::make(int check) {
  sweepRunCgroups(check);
  for (int i = 0; i < kMaxNameTries; ++i) {
    std::string name = fmt::format("run-{}", nextRun.fetch_add(1, std::memory_order_relaxed));
    if (::mkdirat(check, name.c_str(), 0755) != 0) {
      if (errno == EEXIST) continue;
      return fail(errnoError("mkdir", name, errno));
    }
    int fd;
    do {
      fd = ::openat(check, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      const int err = errno;
      (void)::unlinkat(check, name.c_str(), AT_REMOVEDIR);
      return fail(errnoError("open", name, err));
    }
    {
      std::lock_guard<std::mutex> g(liveLock);
      live().insert(name);
    }
    return RunCgroup(check, UniqueFd(fd), std::move(name));
  }
  return fail(errnoError("mkdir", "run cgroup", EEXIST));
}

RunCgroup::RunCgroup(int check, UniqueFd leaf, std::string name)
    : check_(check), leaf_(std::move(leaf)), name_(std::move(name)) {}

RunCgroup::RunCgroup(RunCgroup&& o) noexcept
    : check_(o.check_), leaf_(std::move(o.leaf_)), name_(std::move(o.name_)), removed_(o.removed_) {
  o.removed_ = true;
  o.name_.clear();
}

bool RunCgroup::remove() {
  if (removed_) return true;
  if (::unlinkat(check_, name_.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) removed_ = true;
  return removed_;
}

RunCgroup::~RunCgroup() {
  if (name_.empty()) return;
  (void)remove();
  std::lock_guard<std::mutex> g(liveLock);
  live().erase(name_);
}

}  // namespace ostrell::exec
