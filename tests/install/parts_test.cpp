// The pieces of installation, each against real files, a real bus daemon
// with a scripted manager, and a stand-in restorecon.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/paths.h"
#include "install/cksum.h"
#include "install/files.h"
#include "install/install.h"
#include "install/units.h"
#include "support/dbus_bus.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "unit_data.h"

namespace ostrell::install {
namespace {

using ostrell::testing::ScopedEnv;
using ostrell::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Gives 128 lowercase characters for the 64 bytes, high half first, so the byte 0xba becomes "ba".
// The bytes are unsigned, which keeps c >> 4 between 0 and 15; a negative char would index before
// the digits.
std::string hex(const std::array<unsigned char, 64>& d) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (unsigned char c : d) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

TEST(Digest, Blake2b512OfKnownInput) {
  auto d = digest(CksumFile("abc"));
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(hex(d->CheckSum),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
  // Input from memory belongs to no file, so its digest carries an empty path.
  EXPECT_EQ(d->FilePath, "");
}

TEST(FileCompare, Verdicts) {
  TempDir t;
  std::string a = t.write("a", "alpha"), a2 = t.write("a2", "alpha"), b = t.write("b", "beta");
  CksumFilePath pa(a), pa2(a2), pb(b);
  CksumFile ma("alpha"), mb("beta");
  // Inputs go in as base pointers, so files and memory can be mixed in one comparison. With none
  // or one there is nothing to differ from and the verdict is true. The last case puts two equal
  // inputs before the odd one: a comparison that stopped after the first pair would wrongly say
  // equal.
  static const struct {
    const char* name;
    std::vector<const CkSumable*> in;
    bool equal;
  } cases[] = {
      {"none", {}, true},
      {"one", {&pb}, true},
      {"same files", {&pa, &pa2}, true},
      {"file and memory", {&ma, &pa}, true},
      {"different", {&pa, &pb}, false},
      {"three, last differs", {&pa, &ma, &mb}, false},
  };
  for (const auto& c : cases) {
    auto r = fileCompare(c.in);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(*r, c.equal) << c.name;
  }
}

TEST(FileCompare, UnreadableInputsAreAllReported) {
  TempDir t;
  CksumFilePath gone1(t.path() + "/gone1"), gone2(t.path() + "/gone2");
  CksumFile m("x");
  // The readable input sits between the two missing files, so both messages can appear only if
  // reading goes on after the first failure. A line feed joins them.
  auto r = fileCompare({&gone1, &m, &gone2});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr(t.path() + "/gone1: no such file or directory"));
  EXPECT_THAT(r.error().text(), HasSubstr(t.path() + "/gone2: no such file or directory"));
  EXPECT_THAT(r.error().text(), HasSubstr("\n"));
}

// With HOME set as here, "~/x/../y" becomes /home/someone/y. A user whose home cannot be found
// leaves the path as written, and the failure shows only when the bytes are asked for.
TEST(CksumFilePath, PathIsCanonical) {
  ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(CksumFilePath("~/x/../y").GetFilePath(), "/home/someone/y");
  EXPECT_EQ(CksumFilePath("/a//b/./c").GetFilePath(), "/a/b/c");
  EXPECT_EQ(CksumFilePath("~nosuchuser-ostrell/x").GetFilePath(), "~nosuchuser-ostrell/x");
  EXPECT_FALSE(CksumFilePath("~nosuchuser-ostrell/x").GetFileBytes());
}

struct St {
  mode_t mode;
  ino_t ino;
  uid_t uid;
};
// The mask 07777 drops the file type and keeps the permission, setuid, setgid and sticky bits, so
// the mode compares directly with a value like 0644. A failed stat marks the test as failed but
// still returns, with zeros.
St statOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return {st.st_mode & 07777, st.st_ino, st.st_uid};
}

TEST(ReplaceFile, NewFileGetsModeAndOwner) {
  TempDir t;
  std::string p = t.path() + "/unit.service";
  ASSERT_TRUE(replaceFile(p, "content", 0644));
  EXPECT_EQ(*paths::readFile(p), "content");
  EXPECT_EQ(statOf(p).mode, 0644u);
  // Only root's files are owned by uid 0; for an ordinary user the check would fail on the
  // tester's own uid.
  if (::geteuid() == 0) {
    EXPECT_EQ(statOf(p).uid, 0u);
  }
  // The distance to an empty iterator is the number of directory entries. One means that only the
  // target itself remains.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.path()), {}), 1) << "temporary file left behind";
}

TEST(ReplaceFile, ExistingFileKeepsModeAndIsSwappedWhole) {
  TempDir t;
  std::string p = t.write("ostrell", "old binary", 0700);
  // The inode number tells a swap from a rewrite: writing into the existing file would keep it,
  // while putting another file in its place changes it.
  ino_t before = statOf(p).ino;
  // A reader holding the old file keeps the old content: the file is swapped, not rewritten.
  std::ifstream held(p);
  ASSERT_TRUE(replaceFile(p, "new binary", 0755));
  EXPECT_EQ(*paths::readFile(p), "new binary");
  // The mode argument counts only for a new file. Here 0755 is asked for and the 0700 of the old
  // file stays.
  EXPECT_EQ(statOf(p).mode, 0700u);
  EXPECT_NE(statOf(p).ino, before);
  // The first read through this stream happens here, after the replacement, so the old text must
  // come from the old inode and not from a buffer filled earlier.
  std::string old((std::istreambuf_iterator<char>(held)), {});
  EXPECT_EQ(old, "old binary");
}

TEST(ReplaceFile, MissingDirectoryNamesThePath) {
  TempDir t;
  auto e = replaceFile(t.path() + "/no/such/ostrell", "x", 0755);
  ASSERT_FALSE(e);
  // The error names the temporary file, whose name is the target's with a dot before and after it.
  // It lies in the target's own directory, which a rename needs because it cannot cross file
  // systems.
  EXPECT_THAT(e.error().text(), HasSubstr(t.path() + "/no/such/.ostrell."));
}

TEST(Relabel, RunsRestoreconForBothDirectories) {
  TempDir t;
  std::string log = t.path() + "/log";
  t.write("restorecon", "#!/bin/sh\necho \"$@\" >> " + log + "\necho noise\n", 0755);
  // The first PATH entry is relative and holds no restorecon, so the search has to go on to the
  // second.
  ScopedEnv path("PATH", "relative:" + t.path());
  ASSERT_TRUE(relabel("/usr/local/bin"));
  EXPECT_THAT(testing::readLines(log), ElementsAre("-R /usr/local/bin", "-R /etc/systemd/system"));
}

TEST(Relabel, FailingRestoreconIsAnError) {
  TempDir t;
  t.write("restorecon", "#!/bin/sh\nexit 3\n", 0755);
  ScopedEnv path("PATH", t.path());
  auto e = relabel("/etc/systemd/system");
  ASSERT_FALSE(e);
  // The argument was the systemd directory, yet the failure names /usr/local/bin: that directory
  // is labelled first whichever one is passed. The exact match also shows that no second failure
  // is added to the text.
  EXPECT_EQ(e.error().text(), t.path() + "/restorecon -R /usr/local/bin: exit status 3");
}

// The only PATH directory is empty. A host without restorecon counts as success, so installation
// can go on there.
TEST(Relabel, NoRestoreconDoesNothing) {
  TempDir t;
  ScopedEnv path("PATH", t.path());
  EXPECT_TRUE(relabel("/usr/local/bin"));
}

TEST(UnitFiles, CarryTheServiceSettings) {
  static const struct {
    const char* file;
    std::vector<std::string> lines;
  } cases[] = {
      {"_extras/ostrell.service",
       {"Description=Ostrell monitoring agent", "Conflicts=ostrell-debug.service", "ExecStart=/usr/local/bin/ostrell"}},
      {"_extras/ostrell-debug.service",
       {"Description=Ostrell monitoring agent (debug logging)", "Conflicts=ostrell.service",
        "ExecStart=/usr/local/bin/ostrell --debug"}},
  };
  const std::vector<std::string> common = {"[Unit]",
                                           "Documentation=man:ostrell(8)",
                                           "Wants=network-online.target",
                                           "After=network-online.target",
                                           "[Service]",
                                           "Type=notify",
                                           "Restart=on-failure",
                                           "RestartSec=10",
                                           "WatchdogSec=60",
                                           "Delegate=yes",
                                           "ExecReload=/bin/kill -HUP $MAINPID",
                                           "RuntimeDirectory=ostrell",
                                           "RuntimeDirectoryMode=0710",
                                           "ProtectKernelModules=yes",
                                           "LockPersonality=yes",
                                           "RestrictRealtime=yes",
                                           "RestrictSUIDSGID=yes",
                                           "SystemCallArchitectures=native",
                                           "[Install]",
                                           "WantedBy=multi-user.target"};
  // The wanted settings are compared as whole lines, so "ExecStart=/usr/local/bin/ostrell" is not
  // satisfied by the debug unit's line ending in "--debug". The unwanted ones are searched with a
  // line feed in front, so a mention inside a "# " comment does not count.
  for (const auto& c : cases) {
    auto text = unit_data(c.file);
    ASSERT_TRUE(text) << c.file;
    std::vector<std::string> lines;
    std::istringstream in{std::string(*text)};
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // Searching backwards from position 0 can match only there, which makes this a test of the
    // prefix.
    EXPECT_EQ(lines.at(0).rfind("# ", 0), 0u) << c.file << " starts with its comment";
    EXPECT_THAT(std::string(*text), HasSubstr("/etc/systemd/system/"));
    EXPECT_THAT(std::string(*text), HasSubstr("daemon-reload"));
    for (const auto& want : c.lines) EXPECT_THAT(lines, ::testing::Contains(want)) << c.file;
    for (const auto& want : common) EXPECT_THAT(lines, ::testing::Contains(want)) << c.file;
    // Confinement a check would notice: a read-only or private file system,
    // no gaining of privileges (sudo), closed devices, a frozen host name.
    for (const char* never : {"ProtectSystem=", "ProtectHome=", "PrivateTmp=", "NoNewPrivileges=", "PrivateDevices=",
                              "DevicePolicy=", "ProtectClock=", "ProtectHostname=", "MemoryDenyWriteExecute=",
                              "RestrictNamespaces=", "CapabilityBoundingSet=", "User="})
      EXPECT_THAT(std::string(*text), Not(HasSubstr(std::string("\n") + never))) << c.file;
  }
}

// Starting and stopping go by the unit's name, so the tests fill in nothing else.
svcState named(std::string n) {
  svcState s;
  s.Name = std::move(n);
  return s;
}

// Runs a scripted manager on a private bus for one test. A test calls start() first, because until
// then both pointers are null and the environment does not lead to the fake. Members are destroyed
// in reverse order, so the address variable is restored before the bus behind it goes away; keep
// env_ declared after bus_.
class Bus : public ::testing::Test {
 protected:
  // A failed ASSERT here leaves only this helper, not the test that called it. The test then runs
  // on without the bus address set.
  void start(const std::string& json) {
    bus_ = std::make_unique<testing::FakeSystemdBus>(json);
    ASSERT_EQ(bus_->error(), "");
    env_ = std::make_unique<ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", bus_->address());
  }
  std::unique_ptr<testing::FakeSystemdBus> bus_;
  std::unique_ptr<ScopedEnv> env_;
};

TEST_F(Bus, ReadsUnitStates) {
  start(R"({"units": {
    "ostrell.service": {"SubState": "running", "UnitFileState": "enabled", "ActiveState": "active"},
    "ostrell-debug.service": {"SubState": "dead", "UnitFileState": "enabled-runtime"}}})");
  // The name is given without its suffix, and the state comes back under "ostrell.service".
  auto s = getServiceState("ostrell");
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_TRUE(*s);
  EXPECT_EQ((*s)->Name, "ostrell.service");
  EXPECT_TRUE((*s)->IsRunning);
  EXPECT_TRUE((*s)->IsEnabled);
  EXPECT_EQ((*s)->fullState.at("ActiveState"), "active");
  // This property and the two below are not in the JSON. They show how values become text: a
  // boolean as "true", a number in digits, and an array only as its type, "[as]" for an array of
  // strings.
  EXPECT_EQ((*s)->fullState.at("CanStart"), "true");
  EXPECT_EQ((*s)->fullState.at("ActiveEnterTimestamp"), "0");
  EXPECT_EQ((*s)->fullState.at("Names"), "[as]");

  auto states = getStates();
  ASSERT_TRUE(states) << states.error().text();
  ASSERT_EQ(states->size(), 2u);
  EXPECT_FALSE(states->at("ostrell-debug.service").IsRunning);
  // "enabled-runtime" does not count as enabled, so the state must be compared whole and not by
  // its beginning.
  EXPECT_FALSE(states->at("ostrell-debug.service").IsEnabled);
  EXPECT_TRUE(states->at("ostrell.service").IsRunning);
}

TEST_F(Bus, UnknownUnitIsNoStateAndNoError) {
  start(R"({"units": {"ostrell.service": {}}})");
  auto s = getServiceState("ostrell-debug.service");
  ASSERT_TRUE(s) << s.error().text();
  // The result has two layers: the outer one tells whether the bus could be asked, the inner one
  // whether the unit exists. An unknown unit is an empty inner value.
  EXPECT_FALSE(*s);
  auto states = getStates();
  ASSERT_TRUE(states) << states.error().text();
  ASSERT_EQ(states->size(), 1u);
  EXPECT_FALSE(states->at("ostrell.service").IsRunning) << "missing SubState leaves the flag false";
}

TEST_F(Bus, JobsAndReloadReachTheManager) {
  start(R"({"units": {"ostrell.service": {}, "ostrell-debug.service": {}}})");
  svcState a = named("ostrell.service"), b = named("ostrell-debug.service");
  // An empty list succeeds without a call; the record below starts with the first real stop.
  EXPECT_TRUE(stopServices({}));
  EXPECT_TRUE(stopServices({a, b}));
  EXPECT_TRUE(startServices({b}));
  EXPECT_TRUE(reloadSystemd());
  EXPECT_THAT(bus_->calls(), ElementsAre("StopUnit ostrell.service replace", "StopUnit ostrell-debug.service replace",
                                         "StartUnit ostrell-debug.service replace", "Reload"));
}

TEST_F(Bus, RefusedCallsAreErrors) {
  // The "fail" entry maps a manager method to the error text it answers with.
  start(R"({"units": {"ostrell.service": {}}, "fail": {"StartUnit": "start refused", "Reload": "no reload"}})");
  svcState a = named("ostrell.service"), b = named("ostrell-debug.service");
  auto e = startServices({a, b});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "start ostrell.service: start refused");
  EXPECT_THAT(bus_->calls(), ElementsAre("StartUnit ostrell.service replace")) << "the first failure ends the loop";
  e = reloadSystemd();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "reload systemd: no reload");
}

TEST(NoBus, UnreachableBusIsAnError) {
  TempDir t;
  ScopedEnv addr("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + t.path() + "/nobus");
  auto s = getServiceState("ostrell");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text(), HasSubstr("system bus"));
  auto states = getStates();
  ASSERT_FALSE(states);
  const std::string& text = states.error().text();
  // Two units are asked for and both fail. One line feed between two messages makes the count 1.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << "one line per unit: " << text;
  EXPECT_FALSE(reloadSystemd());
  EXPECT_FALSE(stopServices({named("ostrell.service")}));
}

TEST(StillActive, ByActiveStateElseSubState) {
  // ActiveState decides whenever it is present, even against the running flag: "inactive" with
  // running true is not active. "deactivating" still counts as active, since the unit has not
  // stopped yet. Only without the property does the flag decide.
  static const struct {
    std::map<std::string, std::string> props;
    bool running, active;
  } cases[] = {
      {{{"ActiveState", "active"}}, false, true},
      {{{"ActiveState", "deactivating"}}, false, true},
      {{{"ActiveState", "inactive"}}, true, false},
      {{{"ActiveState", "failed"}}, false, false},
      {{}, true, true},
      {{}, false, false},
  };
  for (const auto& c : cases) {
    svcState s{.Name = "x.service", .IsRunning = c.running, .IsEnabled = false, .fullState = c.props};
    EXPECT_EQ(stillActive(s), c.active);
  }
}

}  // namespace
}  // namespace ostrell::install
