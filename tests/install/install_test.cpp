// Install and Uninstall end to end. Each scenario re-runs this test program
// as a driver inside a private mount namespace, with tmpfs over
// /usr/local/bin, /etc/systemd/system and /run/systemd, so the machine's own
// files are never touched; systemd is a scripted manager on a private bus.
#include "install/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "base/paths.h"
#include "base/signals.h"
#include "install/files.h"
#include "support/cstrings.h"
#include "support/dbus_bus.h"
#include "support/temp_dir.h"
#include "test_paths.h"
#include "unit_data.h"

extern char** environ;

namespace ostrell::install {
namespace {

namespace fs = std::filesystem;
using ostrell::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Unset and empty variables look the same to callers, who may therefore dereference the result
// without a null check.
const char* env(const char* n) {
  const char* v = std::getenv(n);
  return v ? v : "";
}

// ---- The driver: runs inside the namespace. ----

void mountTmpfs(const std::string& dir) {
  ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755"), 0) << dir << ": " << errnoText(errno);
}

void copyInto(const fs::path& from, const fs::path& to) {
  // A scenario that seeded nothing has nothing to copy, and that is no error.
  if (!fs::exists(from)) return;
  for (const auto& e : fs::directory_iterator(from)) {
    fs::path dst = to / e.path().filename();
    fs::copy_file(e.path(), dst, fs::copy_options::overwrite_existing);
    // The copy alone would belong to the driver's user. Mode and owner are carried over because
    // the tests seed odd ones, such as mode 0700 and owner 65534, and check what the installer
    // makes of them.
    struct stat st {};
    ::stat(e.path().c_str(), &st);
    ::chmod(dst.c_str(), st.st_mode & 07777);
    ASSERT_EQ(::chown(dst.c_str(), st.st_uid, st.st_gid), 0);
  }
}

// Copies of the installed files and a manifest line "name mode uid gid inode" each.
void snapshot(const fs::path& out) {
  // Runs inside the namespace, since the tmpfs mounts vanish with the driver; the out directory
  // lies outside them and stays.
  fs::create_directories(out);
  std::ofstream manifest(out / "manifest");
  for (const char* d : {"/usr/local/bin", "/etc/systemd/system"}) {
    std::vector<fs::path> names;
    for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path());
    // A directory is listed in no set order; sorting gives the manifest a stable one.
    std::sort(names.begin(), names.end());
    for (const auto& p : names) {
      struct stat st {};
      ::stat(p.c_str(), &st);
      // Both directories land in one flat folder, so their file names must differ, as "ostrell"
      // and "ostrell.service" do.
      fs::copy_file(p, out / p.filename(), fs::copy_options::overwrite_existing);
      // The mode is written in octal, 0755 as "755", and the stream then goes back to decimal for
      // the numbers that follow. The inode lets a test tell an untouched file from a replaced one.
      manifest << p.filename().string() << ' ' << std::oct << (st.st_mode & 07777) << std::dec << ' ' << st.st_uid
               << ' ' << st.st_gid << ' ' << st.st_ino << '\n';
    }
  }
}

// "bin-install" runs the built program with -i, "copy-install" the installed
// copy; standard error goes where the driver's goes.
Result<> runProgram(const std::string& op) {
  std::string prog = op == "bin-install" ? OSTRELL_BINARY : "/usr/local/bin/ostrell";
  // argv points into prog, which must stay unchanged until the spawn has returned.
  std::vector<char*> argv = {prog.data(), const_cast<char*>("-i"), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawn returns its error number and need not set errno, hence rc goes into the error
  // below.
  int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return fail(errnoError("exec", prog, rc));
  int st = testing::waitChild(pid, 60);
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return {};
  return fail(prog + " -i: wait status " + std::to_string(st));
}

// Part of the same test program, so an ordinary run comes through here too and skips. It fails
// only when the set-up breaks: an operation that fails is written down for the scenario to judge.
TEST(InstallDriver, InNamespace) {
  std::string ops = env("OSTRELL_INSTALL_DRIVER");
  if (ops.empty()) GTEST_SKIP() << "runs only as the scenarios' driver";
  fs::path out = env("OSTRELL_TEST_OUT");
  // Without root nothing can be mounted. The scenario that runs as another user expects both
  // operations to refuse before they write.
  if (::geteuid() == 0) {
    mountTmpfs("/usr/local/bin");
    mountTmpfs("/etc/systemd/system");
    std::string run = fs::is_directory("/run/systemd") ? "/run/systemd" : "/run";
    mountTmpfs(run);
    // The directory /run/systemd/system is the usual sign of a machine booted with systemd;
    // leaving it out plays one that was not.
    if (std::string(env("OSTRELL_TEST_SYSTEMD")) == "1") {
      ASSERT_EQ(::mkdir("/run/systemd/system", 0755), 0);
    }
    fs::path seed = env("OSTRELL_TEST_SEED");
    if (!seed.empty()) {
      copyInto(seed / "bin", "/usr/local/bin");
      copyInto(seed / "units", "/etc/systemd/system");
    }
  }
  // Comes after the mounts and the mkdir, so what it sees under /run is the scenario's and not the
  // machine's.
  recordIsSystemd();
  // Keeps the real standard error, so that it can be put back after each operation.
  int saved = ::dup(2);
  int i = 0;
  // Splits at commas. For "install,uninstall", 17 characters long, the first comma is at 7 and pos
  // becomes 8; the second search finds none, so comma is 17, pos becomes 18 and the loop ends.
  for (size_t pos = 0; pos <= ops.size(); ++i) {
    size_t comma = ops.find(',', pos);
    if (comma == std::string::npos) comma = ops.size();
    std::string op = ops.substr(pos, comma - pos);
    pos = comma + 1;
    std::string n = std::to_string(i);
    // errFd itself is close-on-exec, but its duplicate at 2 is not, so a program started by
    // runProgram writes to the same file.
    int errFd = ::open((out / ("stderr." + n)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(errFd, 0);
    ::dup2(errFd, 2);
    ::close(errFd);
    // Any other name goes to runProgram. Standard error is redirected for just this call, which
    // keeps the test framework's own output out of stderr.N.
    Result<> r = op == "install" ? Install() : op == "uninstall" ? Uninstall() : runProgram(op);
    ::dup2(saved, 2);
    std::ofstream(out / ("result." + n)) << (r ? "ok" : r.error().text());
    std::error_code ec;
    std::string rec = env("OSTRELL_TEST_RECORD");
    // Moving the record away after each operation splits the bus calls by operation. One that made
    // no calls leaves no file here.
    if (!rec.empty() && fs::exists(rec, ec)) fs::rename(rec, out / ("calls." + n), ec);
    if (::geteuid() == 0) snapshot(out / ("after." + n));
  }
  ::close(saved);
}

// ---- The scenarios: run by ctest, start the driver. ----

struct Installed {
  std::string mode;
  // Not 0, so an entry made by looking up a missing name cannot pass for a file owned by root.
  uid_t uid = 1;
  gid_t gid = 1;
  unsigned long ino = 0;
};

// Tests name just the fields that differ from a plain install on systemd. Designated initialisers
// must follow the order of declaration, so a new field's place matters to them.
struct Scenario {
  std::string busJson = R"({"units": {}})";
  bool systemd = true;
  bool restorecon = false;
  bool noBus = false;
  bool asNobody = false;
  std::string ops = "install";
};

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    // Probed once per process, as the answer is the same for all the scenarios.
    static const bool canUnshare =
        std::system("/usr/bin/unshare --mount --propagation private /bin/true >/dev/null 2>&1") == 0;
    if (!canUnshare) GTEST_SKIP() << "this machine allows no private mount namespace";
    ASSERT_FALSE(dir_.empty());
    fs::create_directories(dir_ / "out");
    fs::create_directories(dir_ / "path");
    fs::create_directories(dir_ / "seed/bin");
    fs::create_directories(dir_ / "seed/units");
    auto self = selfExe();
    ASSERT_TRUE(self);
    // The driver is this very executable, which is also the file that Install() is expected to
    // copy.
    self_ = *self;
  }

  // Must be called before run(): the file waits in the temporary directory, under "bin" or
  // "units", until the driver copies it into the mounted one.
  void seed(const std::string& where, const std::string& name, const std::string& content, mode_t mode,
            uid_t owner = 0) {
    fs::path p = dir_ / "seed" / where / name;
    std::ofstream(p) << content;
    ::chmod(p.c_str(), mode);
    ASSERT_EQ(::chown(p.c_str(), owner, owner), 0);
  }

  // Runs the driver for the scenario's operations; false when it could not run.
  void run(const Scenario& s) {
    // The bus belongs to the fixture and outlives run(), so a test can still ask it for its calls.
    // Without one, the address below names a socket that was not created.
    if (!s.noBus) {
      bus_ = std::make_unique<testing::FakeSystemdBus>(s.busJson);
      ASSERT_EQ(bus_->error(), "");
    }
    // A small script that logs its arguments. PATH holds this one directory, so the machine's own
    // restorecon is not found there, and the script gets by with the shell's built-in echo.
    if (s.restorecon) {
      std::ofstream(dir_ / "path/restorecon")
          << "#!/bin/sh\necho \"$@\" >> " << (dir_ / "restorecon.log").string() << "\n";
      ::chmod((dir_ / "path/restorecon").c_str(), 0755);
    }
    std::vector<std::string> args = {"/usr/bin/unshare", "--mount", "--propagation", "private"};
    // The driver will run as uid 65534, which must be able to enter the directory and write its
    // results to out.
    if (s.asNobody) {
      ::chmod(dir_.c_str(), 0755);
      ::chmod((dir_ / "out").c_str(), 0777);
      // Privileges are dropped after unshare, because making the mount namespace needs root.
      args.insert(args.end(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    args.insert(args.end(), {self_, "--gtest_filter=InstallDriver.InNamespace"});
    // This is the child's entire environment; nothing is inherited. That is why the sanitizer
    // options are copied over one by one below.
    std::vector<std::string> envs = {
        "OSTRELL_INSTALL_DRIVER=" + s.ops,
        "OSTRELL_TEST_OUT=" + (dir_ / "out").string(),
        "OSTRELL_TEST_SEED=" + (dir_ / "seed").string(),
        std::string("OSTRELL_TEST_SYSTEMD=") + (s.systemd ? "1" : "0"),
        "OSTRELL_TEST_RECORD=" + (bus_ ? bus_->recordPath() : ""),
        "DBUS_SYSTEM_BUS_ADDRESS=" + (bus_ ? bus_->address() : "unix:path=" + (dir_ / "nobus").string()),
        "PATH=" + (dir_ / "path").string(),
        "HOME=/root",
    };
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (*env(keep)) envs.push_back(std::string(keep) + "=" + env(keep));
    std::vector<char*> argv = ostrell::testing::cStrings(args), envp = ostrell::testing::cStrings(envs);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string log = (dir_ / "driver.log").string();
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // File actions run in order: standard output is opened on the log first, then standard error
    // is made to follow it.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_EQ(rc, 0);
    int st = testing::waitChild(pid, 120);
    // The log is printed on failure because the driver's own assertions are visible nowhere else.
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "driver failed:\n" << *paths::readFile(log);
  }

  std::string result(int i) {
    // A missing file yields a text that no operation writes, so the comparison fails readably and
    // does not crash.
    return paths::readFile((dir_ / "out" / ("result." + std::to_string(i))).string()).value_or("(none)");
  }
  std::vector<std::string> calls(int i) {
    return testing::readLines((dir_ / "out" / ("calls." + std::to_string(i))).string());
  }
  std::vector<std::string> restorecon() { return testing::readLines((dir_ / "restorecon.log").string()); }

  // The progress lines of operation i without their time stamps, which are checked here.
  std::vector<std::string> lines(int i) {
    // The stamp is 10 characters of date, a space, 8 of time and a space, 20 in all, which is the
    // length cut off below.
    static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::vector<std::string> out;
    for (auto& l : testing::readLines((dir_ / "out" / ("stderr." + std::to_string(i))).string())) {
      EXPECT_TRUE(std::regex_search(l, stamp)) << l;
      // A shorter line has no full stamp; it is kept whole for the message, and the check above
      // has already failed.
      out.push_back(l.size() > 20 ? l.substr(20) : l);
    }
    return out;
  }

  // Reads the manifest of snapshot() back, in the same field order. The mode stays a string of
  // octal digits, so tests compare it with "755".
  std::map<std::string, Installed> files(int i) {
    std::map<std::string, Installed> out;
    for (auto& l : testing::readLines((dir_ / "out" / ("after." + std::to_string(i)) / "manifest").string())) {
      std::istringstream in(l);
      std::string name;
      Installed f;
      in >> name >> f.mode >> f.uid >> f.gid >> f.ino;
      out[name] = f;
    }
    return out;
  }
  std::string content(int i, const std::string& name) {
    return paths::readFile((dir_ / "out" / ("after." + std::to_string(i)) / name).string()).value_or("(missing)");
  }
  std::string selfBytes() { return *paths::readFile(self_); }
  // Expected unit texts come from the data built into the program, so editing a unit does not mean
  // editing these tests.
  static std::string unit(const char* n) { return std::string(*unit_data(std::string("_extras/") + n + ".service")); }

  TempDir tmp_;
  // Built from tmp_, so it has to be declared after it.
  fs::path dir_ = tmp_.path();
  std::string self_;
  std::unique_ptr<testing::FakeSystemdBus> bus_;
};

constexpr const char* kBin = "/usr/local/bin/ostrell";

TEST_F(Install, FirstInstallWritesEverythingAndReloadsOnce) {
  run({.restorecon = true});
  EXPECT_EQ(result(0), "ok");
  EXPECT_THAT(lines(0), ElementsAreArray({
                            std::string("Installing Ostrell..."),
                            std::string("Installation supported."),
                            std::string("Checking for existing service installation..."),
                            std::string("No relevant running services found."),
                            "Installed '" + self_ + "' at '" + kBin + "'.",
                            std::string("Checking '/etc/systemd/system/ostrell.service' for match/existence."),
                            std::string("Service 'ostrell' updated."),
                            std::string("Checking '/etc/systemd/system/ostrell-debug.service' for match/existence."),
                            std::string("Service 'ostrell-debug' updated."),
                            std::string("Ostrell installed/updated."),
                        }));
  // Two unit files were written, yet systemd is asked to reload once, after both.
  EXPECT_THAT(calls(0), ElementsAre("Reload"));
  auto f = files(0);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f["ostrell"].mode, "755");
  EXPECT_EQ(f["ostrell.service"].mode, "644");
  EXPECT_EQ(f["ostrell-debug.service"].mode, "644");
  for (auto& [name, i] : f) EXPECT_TRUE(i.uid == 0 && i.gid == 0) << name;
  EXPECT_TRUE(content(0, "ostrell") == selfBytes());
  EXPECT_EQ(content(0, "ostrell.service"), unit("ostrell"));
  EXPECT_EQ(content(0, "ostrell-debug.service"), unit("ostrell-debug"));
  std::vector<std::string> relabels;
  // Three rounds over both directories, as many as there are files written.
  for (int k = 0; k < 3; ++k) relabels.insert(relabels.end(), {"-R /usr/local/bin", "-R /etc/systemd/system"});
  EXPECT_THAT(restorecon(), ElementsAreArray(relabels));
}

TEST_F(Install, SecondInstallMatchesAndRestartsTheRunningUnit) {
  // The stop takes a moment, as a real agent finishing its check runs does.
  run({.busJson = R"({"stop_delay": 0.3, "units": {
         "ostrell.service": {"SubState": "running", "ActiveState": "active", "UnitFileState": "enabled"},
         "ostrell-debug.service": {"SubState": "dead", "ActiveState": "inactive"}}})",
       .ops = "install,install"});
  EXPECT_EQ(result(0), "ok");
  EXPECT_EQ(result(1), "ok");
  EXPECT_THAT(calls(0), ElementsAre("StopUnit ostrell.service replace", "Reload", "StartUnit ostrell.service replace"));
  // Nothing changed on disk, so there is no Reload, but the running unit is still stopped and
  // started again.
  EXPECT_THAT(calls(1), ElementsAre("StopUnit ostrell.service replace", "StartUnit ostrell.service replace"));
  EXPECT_THAT(lines(1),
              ElementsAreArray({
                  std::string("Installing Ostrell..."),
                  std::string("Installation supported."),
                  std::string("Checking for existing service installation..."),
                  std::string("Running services found. Stopping services..."),
                  "Binary executable found at '" + std::string(kBin) + "'. Comparing against '" + self_ + "'...",
                  "'" + std::string(kBin) + "' matches '" + self_ + "'. Skipping executable replace.",
                  std::string("Checking '/etc/systemd/system/ostrell.service' for match/existence."),
                  std::string("Service 'ostrell' exists."),
                  std::string("Service 'ostrell' matches; not replacing."),
                  std::string("Checking '/etc/systemd/system/ostrell-debug.service' for match/existence."),
                  std::string("Service 'ostrell-debug' exists."),
                  std::string("Service 'ostrell-debug' matches; not replacing."),
                  std::string("Ostrell installed/updated."),
              }));
  auto before = files(0), after = files(1);
  ASSERT_EQ(after.size(), 3u);
  // An equal inode shows that the file was not swapped for a new one, even one with the same
  // bytes.
  for (auto& [name, i] : after) EXPECT_EQ(i.ino, before[name].ino) << name << " was rewritten";
}

TEST_F(Install, FilesAreReplacedOnlyAfterTheStoppedUnitHasEnded) {
  // Property reads are recorded too, so the test can see the installer waiting. The half second
  // before the unit ends gives it something to wait for.
  run({.busJson = R"({"stop_delay": 0.5, "record_getall": true, "units": {
         "ostrell.service": {"SubState": "running", "ActiveState": "active"}}})"});
  EXPECT_EQ(result(0), "ok");
  auto c = calls(0);
  auto stop = std::find(c.begin(), c.end(), "StopUnit ostrell.service replace");
  auto reload = std::find(c.begin(), c.end(), "Reload");
  // Stops the test before the two positions are used as a range, which needs both found and in
  // this order.
  ASSERT_TRUE(stop != c.end() && reload != c.end() && stop < reload) << ::testing::PrintToString(c);
  EXPECT_GE(std::count(stop, reload, "GetAll ostrell.service"), 2) << "polled until the unit ended";
  EXPECT_EQ(c.back(), "StartUnit ostrell.service replace");
}

TEST_F(Install, ChangedFilesAreReplacedKeepingModeWithOneReload) {
  // Owner and mode are both unusual: the checks below want the mode kept, 0700 and 0640, and the
  // owner changed to root.
  seed("bin", "ostrell", "an older agent", 0700, 65534);
  seed("units", "ostrell.service", "[Service]\nExecStart=/old\n", 0640, 65534);
  seed("units", "ostrell-debug.service", "[Service]\nExecStart=/old --debug\n", 0644);
  run({});
  EXPECT_EQ(result(0), "ok");
  EXPECT_THAT(calls(0), ElementsAre("Reload"));
  auto l = lines(0);
  EXPECT_THAT(l, ::testing::Contains("Installed '" + self_ + "' at '" + kBin + "'."));
  for (const char* n : {"ostrell", "ostrell-debug"}) {
    EXPECT_THAT(l, ::testing::Contains("Service '" + std::string(n) + "' exists."));
    EXPECT_THAT(l, ::testing::Contains("Updating service '" + std::string(n) + "'."));
    EXPECT_THAT(l, ::testing::Contains("Service '" + std::string(n) + "' updated."));
    EXPECT_EQ(content(0, std::string(n) + ".service"), unit(n));
  }
  auto f = files(0);
  EXPECT_EQ(f["ostrell"].mode, "700");
  EXPECT_EQ(f["ostrell.service"].mode, "640");
  EXPECT_EQ(f["ostrell-debug.service"].mode, "644");
  for (auto& [name, i] : f) EXPECT_TRUE(i.uid == 0 && i.gid == 0) << name;
  EXPECT_TRUE(content(0, "ostrell") == selfBytes());
}

TEST_F(Install, UninstallStopsKnownUnitsAndDeletesUnitFiles) {
  seed("bin", "ostrell", "agent", 0755);
  seed("units", "ostrell.service", unit("ostrell"), 0644);
  seed("units", "ostrell-debug.service", unit("ostrell-debug"), 0644);
  // A bystander: uninstalling must remove the agent's own units and leave this one alone.
  seed("units", "other.service", "[Unit]\n", 0644);
  run({.busJson = R"({"units": {
         "ostrell.service": {"SubState": "running", "ActiveState": "active", "LoadState": "loaded"},
         "ostrell-debug.service": {"SubState": "dead", "ActiveState": "inactive", "LoadState": "loaded"}}})",
       .ops = "uninstall"});
  EXPECT_EQ(result(0), "ok");
  EXPECT_THAT(lines(0), ElementsAre("Uninstalling Ostrell...", "Ostrell uninstalled."));
  auto c = calls(0);
  ASSERT_EQ(c.size(), 3u);
  // The two stops may come in either order, but both must precede the reload. The debug unit is
  // stopped as well, though it is dead, since systemd still has it loaded.
  EXPECT_THAT(std::vector(c.begin(), c.begin() + 2),
              UnorderedElementsAre("StopUnit ostrell.service replace", "StopUnit ostrell-debug.service replace"));
  EXPECT_EQ(c[2], "Reload");
  auto f = files(0);
  EXPECT_EQ(f.size(), 2u);
  EXPECT_TRUE(f.count("ostrell")) << "the executable stays";
  EXPECT_TRUE(f.count("other.service"));
}

TEST_F(Install, UninstallWhenAlreadyRemovedSucceeds) {
  // With both units "not-found" there is nothing to stop or reload, so uninstalling twice does no
  // harm.
  run({.busJson = R"({"units": {
         "ostrell.service": {"SubState": "dead", "ActiveState": "inactive", "LoadState": "not-found"},
         "ostrell-debug.service": {"SubState": "dead", "ActiveState": "inactive", "LoadState": "not-found"}}})",
       .ops = "uninstall"});
  EXPECT_EQ(result(0), "ok");
  EXPECT_THAT(calls(0), IsEmpty());
}

TEST_F(Install, ProgramInstallsItselfAndItsCopyMatchesItself) {
  // The first operation runs the built program, so OSTRELL_BINARY and not this test is the source.
  // The second runs the installed copy, whose source and target are the same path; it must skip
  // the copy and not overwrite itself.
  run({.ops = "bin-install,copy-install"});
  ASSERT_EQ(result(0), "ok");
  EXPECT_THAT(lines(0), ::testing::Contains("Installed '" + std::string(OSTRELL_BINARY) + "' at '" + kBin + "'."));
  EXPECT_TRUE(content(0, "ostrell") == *paths::readFile(OSTRELL_BINARY));
  EXPECT_EQ(result(1), "ok");
  EXPECT_THAT(lines(1),
              ::testing::Contains("'" + std::string(kBin) + "' matches '" + kBin + "'. Skipping executable replace."));
  EXPECT_THAT(calls(0), ElementsAre("Reload"));
  // The units written by the first operation already match, so the second has no reason to reload.
  EXPECT_THAT(calls(1), IsEmpty());
}

TEST_F(Install, NonRootIsRefusedBeforeAnyOutput) {
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
  run({.asNobody = true, .ops = "install,uninstall"});
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(result(i), "must be running as root/administrator to install the service");
    EXPECT_THAT(lines(i), IsEmpty());
  }
  ASSERT_NE(bus_, nullptr);
  // The bus was up and reachable by address, so an empty list means that the refusal came before
  // any call to it.
  EXPECT_THAT(bus_->calls(), IsEmpty());
}

TEST_F(Install, WithoutSystemdNothingChanges) {
  run({.systemd = false, .ops = "install,uninstall"});
  // The two operations differ here: installing reports an error, while uninstalling succeeds, as
  // there is nothing to remove.
  EXPECT_EQ(result(0), "systemd does not run this system; nothing was installed");
  EXPECT_THAT(lines(0), ElementsAre("Installing Ostrell...",
                                    "Ostrell installation is only supported on systemd Linux. Ostrell will not be "
                                    "installed."));
  EXPECT_EQ(result(1), "ok");
  EXPECT_THAT(lines(1), ElementsAre("Uninstalling Ostrell...",
                                    "Ostrell uninstallation is only supported on systemd Linux. Ostrell will not be "
                                    "uninstalled."));
  // Snapshot 1 is taken after both operations, so it speaks for the install as well.
  EXPECT_THAT(files(1), IsEmpty());
  EXPECT_THAT(calls(0), IsEmpty());
  EXPECT_THAT(calls(1), IsEmpty());
}

TEST_F(Install, UnreachableBusFailsBeforeWriting) {
  run({.noBus = true, .ops = "install,uninstall"});
  EXPECT_THAT(result(0), HasSubstr("connect to the system bus"));
  // The last progress line shows how far the install got: it stops at the question to systemd,
  // ahead of the first file.
  EXPECT_THAT(lines(0).back(), "Checking for existing service installation...");
  EXPECT_THAT(result(1), HasSubstr("connect to the system bus"));
  EXPECT_THAT(files(1), IsEmpty());
}

}  // namespace
}  // namespace ostrell::install
