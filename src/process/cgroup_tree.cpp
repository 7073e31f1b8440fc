#include "process/cgroup_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <thread>

#include "process/cgroup_mount.h"
#include "process/cgroup_ops.h"
#include "process/cgroup_run.h"

namespace ostrell::exec {

namespace {

constexpr const char* kAgentLeaf = "agent";
constexpr const char* kChecksDir = "checks";
constexpr const char* kControllers[] = {"memory", "pids", "cpu"};
// A directory entry may hold 255 bytes; a longer safe name is cut here and
// given a hash of the whole.
constexpr size_t kMaxSafeName = 200;
// A check's cgroup is removed with its runs' cgroups and what a plugin made
// below them, this deep at most, and this many entries of one directory at most.
constexpr int kMaxDepth = 16;
constexpr size_t kMaxEntries = 4096;
constexpr auto kRemoveWait = std::chrono::seconds(1);

UniqueFd openDir(int at, const char* name) {
  int fd;
  do {
    fd = ::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

// Makes `name` below `at` when missing and opens it.
Result<UniqueFd> makeDir(int at, const char* name, const std::string& shown) {
  if (::mkdirat(at, name, 0755) != 0 && errno != EEXIST) return fail(errnoError("mkdir", shown, errno));
  UniqueFd fd = openDir(at, name);
  if (!fd.valid()) return fail(errnoError("open", shown, errno));
  return fd;
}

std::string joined(const std::string& base, std::string_view name) {
  return base == "/" ? "/" + std::string(name) : base + "/" + std::string(name);
}

// Walks `path` (absolute in the hierarchy) from the hierarchy's root, one
// directory at a time, without following links.
Result<UniqueFd> walk(int root, const std::string& path, const std::string& mount) {
  UniqueFd cur(::fcntl(root, F_DUPFD_CLOEXEC, 3));
  if (!cur.valid()) return fail(errnoError("fcntl", mount, errno));
  size_t i = 1;
  while (i < path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(i, slash - i);
    i = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail(fmt::format("no '..' in a cgroup path: {}", path));
    UniqueFd next = openDir(cur.get(), part.c_str());
    if (!next.valid()) return fail(errnoError("open", mount + path, errno));
    cur = std::move(next);
  }
  return cur;
}

// Whether systemd delegated the cgroup `dir` (its "trusted.delegate"
// attribute, set for units with Delegate=yes).
bool delegated(int root, const std::string& path) {
  std::string rel = path == "/" ? "." : path.substr(1);
  UniqueFd fd(::openat(root, rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return false;
  std::array<char, 8> v{};
  ssize_t n = ::fgetxattr(fd.get(), "trusted.delegate", v.data(), v.size());
  return n == 1 && v[0] == '1';
}

uint64_t fnv1a(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The cgroups directly below `dir`.
std::vector<std::string> subgroups(int dir) {
  std::vector<std::string> subs;
  int rfd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rfd < 0) return subs;
  DIR* d = ::fdopendir(rfd);
  if (d == nullptr) {
    ::close(rfd);
    return subs;
  }
  size_t seen = 0;
  while (const dirent* e = ::readdir(d)) {
    if (++seen > kMaxEntries) break;
    if (e->d_type != DT_DIR || e->d_name[0] == '.') continue;
    subs.emplace_back(e->d_name);
  }
  ::closedir(d);
  return subs;
}

// Removes `dir` with every cgroup below it, depth first; with
// `endProcesses` each is emptied first (its processes counted, then
// cgroup.kill, or freeze and SIGKILL to each), else only empty ones go and
// a run's cgroup in progress is never touched. The directories' own
// descriptors are used for the walk; `at`/`name` names `dir` in its parent.
bool removeTree(int at, const char* name, bool endProcesses, EndedTally& tally, int depth,
                std::chrono::steady_clock::time_point until) {
  if (!endProcesses && depth > 0 && runCgroupLive(name)) return false;
  UniqueFd dir = openDir(at, name);
  if (!dir.valid()) return errno == ENOENT;
  if (depth < kMaxDepth)
    for (const auto& s : subgroups(dir.get())) removeTree(dir.get(), s.c_str(), endProcesses, tally, depth + 1, until);
  if (endProcesses) killCgroup(dir.get(), tally, true);
  // A cgroup whose processes are dying (or zombies not yet reaped by their
  // parent) is still populated for a moment.
  for (;;) {
    if (::unlinkat(at, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
    if (errno != EBUSY || !endProcesses || std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::string CgroupTree::safeName(std::string_view check) {
  std::string out;
  out.reserve(check.size());
  for (unsigned char c : check) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  if (out.empty()) return "%";
  if (out.size() <= kMaxSafeName) return out;
  size_t cut = kMaxSafeName - 17;
  // Never in the middle of a %XX.
  if (out[cut - 1] == '%')
    cut -= 1;
  else if (out[cut - 2] == '%')
    cut -= 2;
  return fmt::format("{}-{:016x}", out.substr(0, cut), fnv1a(check));
}

namespace {

// The base the settings name, found without writing anything.
struct Base {
  UniqueFd dir;
  std::string path;
  bool own = false;  // the agent's own cgroup: it must leave it for a leaf
};

Result<Base> findBase(const CgroupSettings& s) {
  if (!s.enabled) return fail("cgroups are switched off ([Cgroups] Enabled = false)");
  auto mount = cgroup2Mount();
  if (!mount) return fail("no cgroup v2 hierarchy is mounted");
  UniqueFd root(::open(mount->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return fail(errnoError("open", *mount, errno));
  Base b;
  if (!s.parent.empty()) {
    if (s.parent[0] != '/')
      return fail(fmt::format("[Cgroups] Parent {}: must start with '/' (a cgroup as seen from {})", s.parent, *mount));
    auto dir = walk(root.get(), s.parent, *mount);
    if (!dir) return fail(fmt::format("[Cgroups] Parent {}: {}", s.parent, dir.error().text()));
    b.dir = std::move(*dir);
    b.path = s.parent;
    return b;
  }
  auto own = ownCgroup2Path();
  if (!own) return fail("the agent is in no cgroup of the v2 hierarchy");
  if (*own == "/")
    return fail(
        fmt::format("the agent runs in the root cgroup of {}, which is the whole machine's; set [Cgroups] Parent to "
                    "use one below it",
                    *mount));
  if (::access(s.systemdDir.c_str(), F_OK) == 0 && !delegated(root.get(), *own))
    return fail(
        fmt::format("the agent's cgroup {} is systemd's and not delegated to it (the unit needs Delegate=yes); set "
                    "[Cgroups] Parent to use another",
                    *own));
  auto dir = walk(root.get(), *own, *mount);
  if (!dir) return fail(dir.error());
  b.dir = std::move(*dir);
  b.path = *own;
  b.own = true;
  return b;
}

// The limits' controllers that `dir`'s cgroup.controllers lists.
std::vector<std::string> offered(int dir) {
  std::vector<std::string> out;
  const std::string have = readCgroupFile(dir, "cgroup.controllers").value_or("");
  for (const char* c : kControllers) {
    std::string_view hv = have;
    while (!hv.empty()) {
      size_t sp = hv.find_first_of(" \n");
      if (hv.substr(0, sp) == c) {
        out.emplace_back(c);
        break;
      }
      if (sp == std::string_view::npos) break;
      hv.remove_prefix(sp + 1);
    }
  }
  return out;
}

}  // namespace

Result<CgroupTree::Probe> CgroupTree::probe(const CgroupSettings& s) {
  auto b = findBase(s);
  if (!b) return fail(b.error());
  Probe p;
  p.path = b->path;
  p.controllers = offered(b->dir.get());
  p.listed = readCgroupFile(b->dir.get(), "cgroup.controllers").value_or("");
  while (!p.listed.empty() && p.listed.back() == '\n') p.listed.pop_back();
  return p;
}

Result<std::unique_ptr<CgroupTree>> CgroupTree::open(const CgroupSettings& s) {
  auto b = findBase(s);
  if (!b) return fail(b.error());
  std::unique_ptr<CgroupTree> t(new CgroupTree());
  t->base_ = std::move(b->dir);
  t->path_ = b->path;
  if (b->own) {
    // Controllers are enabled only for a cgroup without processes of its
    // own, so the agent leaves its base for a leaf beside `checks/`.
    auto leaf = makeDir(t->base_.get(), kAgentLeaf, joined(t->path_, kAgentLeaf));
    if (!leaf) return fail(leaf.error());
    if (auto moved = writeCgroupFile(leaf->get(), "cgroup.procs", "0"); !moved)
      return fail(fmt::format("cannot move the agent into {}: {}", joined(t->path_, kAgentLeaf), moved.error().text()));
    t->movedAgent_ = true;
  }
  auto checks = makeDir(t->base_.get(), kChecksDir, joined(t->path_, kChecksDir));
  if (!checks) return fail(checks.error());
  t->checks_ = std::move(*checks);

  for (const auto& c : offered(t->base_.get())) {
    const std::string on = "+" + c;
    if (writeCgroupFile(t->base_.get(), "cgroup.subtree_control", on) &&
        writeCgroupFile(t->checks_.get(), "cgroup.subtree_control", on))
      t->controllers_.push_back(c);
  }
  return t;
}

bool CgroupTree::has(std::string_view controller) const {
  return std::find(controllers_.begin(), controllers_.end(), controller) != controllers_.end();
}

Result<UniqueFd> CgroupTree::group(std::string_view check) const {
  const std::string name = safeName(check);
  UniqueFd fd = openDir(checks_.get(), name.c_str());
  if (!fd.valid()) {
    if (errno != ENOENT) return fail(errnoError("open", joined(joined(path_, kChecksDir), name), errno));
    auto made = makeDir(checks_.get(), name.c_str(), joined(joined(path_, kChecksDir), name));
    if (!made) return made;
    fd = std::move(*made);
  }
  // The runs' cgroups below take the controllers of the check's limits; the
  // check's cgroup itself then holds no process, only runs. (Enabling one
  // already enabled changes nothing.)
  for (const auto& c : controllers_) (void)writeCgroupFile(fd.get(), "cgroup.subtree_control", "+" + c);
  return fd;
}

size_t CgroupTree::prune(const std::unordered_set<std::string>& keep, bool endProcesses) const {
  EndedTally tally;
  std::vector<std::string> gone;
  for (auto& g : subgroups(checks_.get()))
    if (!keep.contains(g)) gone.push_back(std::move(g));
  const auto until = std::chrono::steady_clock::now() + kRemoveWait;
  for (const auto& g : gone) removeTree(checks_.get(), g.c_str(), endProcesses, tally, 0, until);
  return tally.count();
}

size_t CgroupTree::removeAll() const {
  const size_t ended = prune({}, true);
  (void)::unlinkat(base_.get(), kChecksDir, AT_REMOVEDIR);
  return ended;
}

Result<> writeLimits(const std::vector<std::string>& controllers, int dir, const CgroupLimits& l) {
  auto has = [&](std::string_view c) {
    return std::find(controllers.begin(), controllers.end(), c) != controllers.end();
  };
  if (has("memory")) {
    auto r = writeCgroupFile(dir, "memory.max", l.memoryMax ? std::to_string(*l.memoryMax) : "max");
    if (!r) return r;
    // A check's memory is its own: no swap to hide a leak in.
    if (l.memoryMax) (void)writeCgroupFile(dir, "memory.swap.max", "0");
  }
  if (has("pids")) {
    auto r = writeCgroupFile(dir, "pids.max", l.pidsMax ? std::to_string(*l.pidsMax) : "max");
    if (!r) return r;
  }
  if (has("cpu")) {
    constexpr int64_t period = 100000;
    std::string v = "max 100000";
    if (l.cpuMax) {
      auto quota = static_cast<int64_t>(std::llround(*l.cpuMax * static_cast<double>(period)));
      v = fmt::format("{} {}", std::max<int64_t>(quota, 1000), period);
    }
    auto r = writeCgroupFile(dir, "cpu.max", v);
    if (!r) return r;
  }
  return {};
}

std::string memoryText(uint64_t bytes) {
  constexpr uint64_t kKi = 1024, kMi = kKi * 1024, kGi = kMi * 1024;
  if (bytes >= kGi && bytes % kGi == 0) return fmt::format("{} GiB", bytes / kGi);
  if (bytes >= kMi && bytes % kMi == 0) return fmt::format("{} MiB", bytes / kMi);
  if (bytes >= kKi && bytes % kKi == 0) return fmt::format("{} KiB", bytes / kKi);
  return fmt::format("{} bytes", bytes);
}

}  // namespace ostrell::exec
