/*
 * Runs CheckConfig::setup against a small agent Config and checks what it fills in, merges, makes
 * on disk or refuses. Except for the last test, which goes through the format readers, tests take
 * a passing definition from check(), change the fields they are about, call setup(conf_) and then
 * read the definition back or look at the error text. conf_ is the agent's side and may be changed
 * first, since GoogleTest builds a new fixture for each test. The tests that act for another user
 * need root and skip without it.
 */
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "check_describe.h"
#include "config/config.h"
#include "config/readers.h"
#include "support/temp_dir.h"

namespace ostrell::config {
namespace {

using ostrell::testing::TempDir;
using ::testing::HasSubstr;
using testing::validationLine;

class CheckSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty dir_ the program's path would become "/plugin" at the root of the file system.
    // A fatal failure in SetUp also keeps the test body from running.
    ASSERT_FALSE(dir_.empty());
    exe_ = dir_ + "/plugin";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the mode is changed.
    std::ofstream(exe_) << "#!/bin/sh\n";
    ::chmod(exe_.c_str(), 0644);  // not executable: validation does not look at that
    conf_.HostID = "host1";
    // The fields are given by position: server, port, identifier, key. The merge tests below
    // expect exactly these values wherever a check leaves its own out.
    conf_.NscaConfig = std::make_shared<NscaNgConfig>(NscaNgConfig{"mon", 5668, "agent-id", "agent-psk"});
  }

  // A definition that passes setup as it stands.
  std::unique_ptr<CheckConfig> check() {
    auto c = std::make_unique<CheckConfig>();
    c->Name = "c";
    c->Executable = exe_;
    // A roundabout path on purpose: setup has to reduce it to dir_/c.json. No "checks" folder is
    // made, so the reduction cannot depend on one being there.
    c->configPath = dir_ + "/./checks/../c.json";
    return c;
  }

  // tmp_ has to stay ahead of dir_: members are initialised in declaration order, and dir_ reads
  // tmp_.path().
  TempDir tmp_;
  std::string dir_ = tmp_.path();
  std::string exe_;
  Config conf_;
};

// check() sets no type, delay, host or NSCA block. After setup they read "service", one second
// (1'000'000'000 ns), the agent's HostID and the agent's own record; the last is a comparison of
// pointers, not of contents.
TEST_F(CheckSetup, FillsDefaultsAndSharesTheAgentSettings) {
  auto c = check();
  ASSERT_TRUE(c->setup(conf_));
  EXPECT_EQ(c->CheckType, "service");
  ASSERT_TRUE(c->Delay);
  EXPECT_EQ(c->Delay->ns, 1'000'000'000);
  EXPECT_EQ(c->HostOverride, "host1");
  EXPECT_EQ(c->NscaConfig, conf_.NscaConfig);  // the agent's record itself
  EXPECT_EQ(c->configPath, dir_ + "/c.json");
}

// An empty HostOverride is present, so it stays empty and does not become "host1"; the agent's
// name stands in only for an absent one.
TEST_F(CheckSetup, KeepsWhatTheDefinitionSets) {
  auto c = check();
  c->CheckType = "host";
  c->HostOverride = "";
  c->Delay = CheckDuration{5};
  ASSERT_TRUE(c->setup(conf_));
  EXPECT_EQ(c->CheckType, "host");
  EXPECT_EQ(c->HostOverride, "");
  EXPECT_EQ(c->Delay->ns, 5);
}

TEST_F(CheckSetup, CanonicalisesATildePath) {
  auto home = std::getenv("HOME");
  if (!home || !*home) GTEST_SKIP() << "no HOME";
  auto c = check();
  c->configPath = "~/checks/../c.yaml";
  ASSERT_TRUE(c->setup(conf_));
  EXPECT_EQ(c->configPath, std::filesystem::path(home).lexically_normal().string() + "/c.yaml");
}

// In a check's own block an empty server, port 0, an absent or empty identifier and an empty key
// each count as not set. In the first row only the key is the check's, so "mon", 5668 and
// "agent-id" come from the agent; in the last row nothing is borrowed.
TEST_F(CheckSetup, MergesAPartialNscaBlockWithTheAgents) {
  static const struct {
    NscaNgConfig own;
    NscaNgConfig want;
  } cases[] = {
      {{"", 0, std::nullopt, "own-psk"}, {"mon", 5668, "agent-id", "own-psk"}},
      {{"", 0, "", ""}, {"mon", 5668, "agent-id", "agent-psk"}},
      {{"srv", 7000, "me", "k"}, {"srv", 7000, "me", "k"}},
  };
  for (const auto& tc : cases) {
    auto c = check();
    // A copy of the row, since setup writes the merged values into the record it is given and the
    // table has to stay as it is.
    c->NscaConfig = std::make_shared<NscaNgConfig>(tc.own);
    auto own = c->NscaConfig;
    ASSERT_TRUE(c->setup(conf_));
    EXPECT_EQ(c->NscaConfig, own);  // still the check's own record
    EXPECT_EQ(c->NscaConfig->Server, tc.want.Server);
    EXPECT_EQ(c->NscaConfig->Port, tc.want.Port);
    EXPECT_EQ(c->NscaConfig->AuthID, tc.want.AuthID);
    EXPECT_EQ(c->NscaConfig->PSK, tc.want.PSK);
  }
  // The agent's record is never written.
  EXPECT_EQ(conf_.NscaConfig->PSK, "agent-psk");
  EXPECT_EQ(conf_.NscaConfig->Server, "mon");
}

// The check has no block of its own, so the agent's missing key surfaces as a fault of the check,
// under the check's field path.
TEST_F(CheckSetup, AgentWithoutKeyFailsOnThePSK) {
  conf_.NscaConfig->PSK = "";
  auto c = check();
  auto err = c->setup(conf_);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), validationLine("CheckConfig.NscaConfig.PSK", "PSK", "required"));
}

// With neither an agent record nor a host identifier, each of the four required settings gets its
// own line, in the order Server, Port, AuthID, PSK, and the host override stays absent.
TEST_F(CheckSetup, AgentWithoutSettingsIsReportedNotDereferenced) {
  conf_.NscaConfig.reset();
  conf_.HostID.reset();
  auto c = check();
  auto err = c->setup(conf_);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), validationLine("CheckConfig.NscaConfig.Server", "Server", "required") + "\n" +
                                    validationLine("CheckConfig.NscaConfig.Port", "Port", "required") + "\n" +
                                    validationLine("CheckConfig.NscaConfig.AuthID", "AuthID", "required") + "\n" +
                                    validationLine("CheckConfig.NscaConfig.PSK", "PSK", "required"));
  EXPECT_FALSE(c->HostOverride);
}

// Two levels are missing here, so setup has to make the parent as well. The mode looked at is that
// of the last folder, 0700.
TEST_F(CheckSetup, CreatesAMissingWorkingDirectory) {
  auto c = check();
  c->WorkingDir = dir_ + "/work/deeper";
  ASSERT_TRUE(c->setup(conf_));
  struct stat st {};
  ASSERT_EQ(::stat(c->WorkingDir->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A directory made for a check that runs as another user is that user's, so
// the check can enter it after the switch; one that existed stays as it was,
// and a parent made on the way is root's.
TEST_F(CheckSetup, AWorkingDirectoryMadeForAnotherUserIsTheirs) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root runs checks as another user";
  struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // getpwnam may hand out storage that a later lookup overwrites, and setup looks users up too, so
  // the two numbers are copied out first.
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  // Made before any setup with a mode setup would not choose, so a change of mode or owner on an
  // existing folder would show.
  ASSERT_EQ(::mkdir((dir_ + "/kept").c_str(), 0750), 0);

  // The rows share one temp folder and leave their folders behind, so each works below a name of
  // its own except "/kept", which two rows use because it must exist already. keptMode is read for
  // "/kept" alone.
  static const struct {
    const char* workDir;
    const char* user;                                // nullptr: the agent's own
    std::vector<std::pair<const char*, bool>> dirs;  // below dir_, and whether the user owns it
    mode_t keptMode;
  } cases[] = {
      {"/new/deeper", "nobody", {{"/new", false}, {"/new/deeper", true}}, 0700},
      {"/kept/sub", "nobody", {{"/kept", false}, {"/kept/sub", true}}, 0750},
      {"/kept", "nobody", {{"/kept", false}}, 0750},
      {"/mine", nullptr, {{"/mine", false}}, 0700},
      {"/rootuser", "root", {{"/rootuser", false}}, 0700},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.workDir);
    auto c = check();
    c->WorkingDir = dir_ + tc.workDir;
    if (tc.user) c->Username = tc.user;
    ASSERT_TRUE(c->setup(conf_));
    for (const auto& [d, theirs] : tc.dirs) {
      SCOPED_TRACE(d);
      struct stat st {};
      ASSERT_EQ(::stat((dir_ + d).c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, theirs ? uid : 0u);
      EXPECT_EQ(st.st_gid, theirs ? gid : 0u);
      // Three modes are possible: the existing folder keeps its 0750, the parent made on the way
      // is 0755 so the user can pass through it, and a working directory made by setup is 0700.
      const mode_t want = std::string(d) == "/kept" ? tc.keptMode : std::string(d) == "/new" ? 0755u : 0700u;
      EXPECT_EQ(st.st_mode & 07777, want);
    }
  }
}

// What `step` returns (an errno, 0 for success) when run as `uid` in a child
// of the test: the user trying its hand at the agent's folders.
int asUser(uid_t uid, gid_t gid, const std::function<int()>& step) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The user ID goes last, because once root is given up the process may no longer change its
    // groups. 255 marks a failed switch; _exit leaves without running the test program's exit
    // handlers or flushing its buffers a second time.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(255);
    ::_exit(step());
  }
  int status = 0;
  // -1 stands for no fork, no wait or a child ended by a signal. Neither it nor 255 equals EACCES,
  // so a step that never ran cannot pass for a refused one.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Two checks whose working directories share parents that do not exist yet:
// the first, run as nobody, must not get the shared parents, or nobody could
// swap the root check's folder for a link to a folder of their choice.
TEST_F(CheckSetup, SharedParentsOfAnotherUsersFolderStayRoots) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root runs checks as another user";
  struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  auto a = check();
  a->Username = "nobody";
  a->WorkingDir = dir_ + "/w/shared/a";
  auto b = check();
  b->WorkingDir = dir_ + "/w/shared/b";
  // The order matters: the setup for nobody runs first and makes the shared parents, and the root
  // check then finds them there.
  ASSERT_TRUE(a->setup(conf_));
  ASSERT_TRUE(b->setup(conf_));
  // Without this each step below would be refused at the temp folder itself and would say nothing
  // about the folders setup made.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);  // the test's own folder is 0700: let nobody in

  static const struct {
    const char* dir;
    bool theirs;
    mode_t mode;
  } owners[] = {
      {"/w", false, 0755}, {"/w/shared", false, 0755}, {"/w/shared/a", true, 0700}, {"/w/shared/b", false, 0700}};
  for (const auto& o : owners) {
    SCOPED_TRACE(o.dir);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + o.dir).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, o.theirs ? nobody->pw_uid : 0u);
    EXPECT_EQ(st.st_mode & 07777, o.mode);
  }

  const std::string shared = dir_ + "/w/shared", bdir = shared + "/b";
  const struct {
    const char* name;
    std::function<int()> step;
  } redirects[] = {
      {"move the root check's folder away",
       [&] { return ::rename(bdir.c_str(), (bdir + ".away").c_str()) == 0 ? 0 : errno; }},
      {"put a link in a free name beside it", [&] { return ::symlink("/", (shared + "/c").c_str()) == 0 ? 0 : errno; }},
      {"move the shared parent away",
       [&] { return ::rename(shared.c_str(), (shared + ".away").c_str()) == 0 ? 0 : errno; }},
  };
  for (const auto& r : redirects) {
    SCOPED_TRACE(r.name);
    // nobody can pass through the 0755 parents but not write in them, and renaming or linking an
    // entry takes write permission on the folder that holds it.
    EXPECT_EQ(asUser(nobody->pw_uid, nobody->pw_gid, r.step), EACCES);
  }
  struct stat st {};
  // lstat does not follow links, so a link put in the folder's place would be seen as a link and
  // not as the directory behind it.
  ASSERT_EQ(::lstat(bdir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// A check whose working directory lies behind a link its user made fails
// set-up with the walk's text, and nothing is made where the link points.
TEST_F(CheckSetup, AWorkingDirectoryBehindTheUsersLinkFailsTheCheck) {
  if (::geteuid() != 0) GTEST_SKIP() << "playing the check's user takes root, to give files to nobody";
  const std::string home = dir_ + "/home", lnk = home + "/lnk";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::symlink("/", lnk.c_str()), 0);
  // lchown changes the link itself; chown would follow it and give "/" away.
  ASSERT_EQ(::lchown(lnk.c_str(), 65534, 65534), 0);
  auto c = check();
  c->Username = "nobody";
  c->WorkingDir = lnk + "/ostrell-test-never-made";
  auto err = c->setup(conf_);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "mkdir " + *c->WorkingDir + ": " + lnk +
                                    " is a link owned by uid 65534, not by root; such a link is not followed");
  struct stat st {};
  EXPECT_NE(::stat("/ostrell-test-never-made", &st), 0);
}

// The error is the one from making the directory, not validation's "is not an existing directory",
// so creation comes first and its failure ends setup.
TEST_F(CheckSetup, WorkingDirectoryThatIsAFileFailsAtCreation) {
  auto c = check();
  c->WorkingDir = exe_;
  auto err = c->setup(conf_);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "mkdir " + exe_ + ": not a directory");
}

TEST_F(CheckSetup, RejectsANonPositiveDelay) {
  static const struct {
    int64_t ns;
    const char* shown;
  } cases[] = {{0, "\"0s\""}, {-5'000'000'000, "\"-5s\""}};
  for (const auto& tc : cases) {
    auto c = check();
    c->Delay = CheckDuration{tc.ns};
    auto err = c->setup(conf_);
    ASSERT_FALSE(err);
    EXPECT_THAT(err.error().text(), HasSubstr(std::string("delay ") + tc.shown + " is not positive"));
    // The path shown is already the reduced one, so configPath is settled before the delay is
    // judged.
    EXPECT_THAT(err.error().text(), HasSubstr(dir_ + "/c.json"));
  }
}

TEST_F(CheckSetup, TimeoutIsTheChecksOwnElseTheAgentsElseNone) {
  constexpr int64_t s = 1'000'000'000;
  using D = std::optional<CheckDuration>;
  static const struct {
    D agent, own;
    D want;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {CheckDuration{60 * s}, std::nullopt, CheckDuration{60 * s}},
      {CheckDuration{60 * s}, CheckDuration{5 * s}, CheckDuration{5 * s}},
      {std::nullopt, CheckDuration{5 * s}, CheckDuration{5 * s}},
  };
  for (const auto& tc : cases) {
    conf_.CheckTimeout = tc.agent;
    auto c = check();
    c->Timeout = tc.own;
    ASSERT_TRUE(c->setup(conf_));
    EXPECT_EQ(c->Timeout.has_value(), tc.want.has_value());
    // Reading both values needs both to be present; a mismatch in presence has been reported by
    // the line above.
    if (c->Timeout && tc.want) {
      EXPECT_EQ(c->Timeout->ns, tc.want->ns);
    }
  }
}

TEST_F(CheckSetup, RejectsANonPositiveTimeout) {
  static const struct {
    int64_t ns;
    const char* shown;
  } cases[] = {{0, "\"0s\""}, {-30'000'000'000, "\"-30s\""}};
  for (const auto& tc : cases) {
    auto c = check();
    c->Timeout = CheckDuration{tc.ns};
    auto err = c->setup(conf_);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().text(), "check \"c\" in " + dir_ + "/c.json: timeout " + tc.shown +
                                      " is not positive; write a limit such as \"30s\"");
  }
}

TEST_F(CheckSetup, CommandSizeIsTheChecksOwnElseTheAgentsAndHostStateFollowsTheAgent) {
  conf_.NscaConfig->MaxCommandSize = 65536;
  conf_.NscaConfig->HostUnreachableAsDown = true;
  conf_.NscaConfig->PSKOnly = true;
  static const struct {
    std::optional<int64_t> own;
    int64_t want;
  } cases[] = {{std::nullopt, 65536}, {4096, 4096}};
  for (const auto& tc : cases) {
    auto c = check();
    // An empty block of its own sends the check through the merge; with no block it would simply
    // share the agent's record.
    c->NscaConfig = std::make_shared<NscaNgConfig>();
    c->NscaConfig->MaxCommandSize = tc.own;
    ASSERT_TRUE(c->setup(conf_));
    EXPECT_EQ(c->NscaConfig->maxCommandSize(), tc.want);
    EXPECT_TRUE(c->NscaConfig->HostUnreachableAsDown);
    EXPECT_TRUE(c->NscaConfig->PSKOnly);
  }
  auto bad = check();
  bad->NscaConfig = std::make_shared<NscaNgConfig>();
  // Unlike port 0, a size of 0 counts as set: the agent's 65536 does not replace it, and
  // validation refuses it.
  bad->NscaConfig->MaxCommandSize = 0;
  auto err = bad->setup(conf_);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), validationLine("CheckConfig.NscaConfig.MaxCommandSize", "MaxCommandSize", "gt"));
  // Without a setting anywhere, nsca-ng's default.
  EXPECT_EQ(NscaNgConfig{}.maxCommandSize(), 16384);
}

// Only whether the user exists is settled here; which IDs the process gets
// is the runner's (tests/run/render_test.cpp).
TEST_F(CheckSetup, RejectsAnUnknownUser) {
  auto unknown = check();
  unknown->Username = "no-such-user-ostrell-test";
  auto err = unknown->setup(conf_);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "user: unknown user no-such-user-ostrell-test");

  auto known = check();
  known->Username = "root";
  ASSERT_TRUE(known->setup(conf_));
}

TEST_F(CheckSetup, ManyChecksShareOneAgentConcurrently) {
  std::vector<std::unique_ptr<CheckConfig>> checks;
  for (int i = 0; i < 16; ++i) checks.push_back(check());
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and the vector never
  // moves. The index is captured by value because the loop goes on changing it.
  std::vector<Result<>> errs(checks.size());
  for (size_t i = 0; i < checks.size(); ++i) threads.emplace_back([&, i] { errs[i] = checks[i]->setup(conf_); });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < checks.size(); ++i) {
    EXPECT_TRUE(errs[i]);
    EXPECT_EQ(checks[i]->NscaConfig, conf_.NscaConfig);
  }
}

TEST_F(CheckSetup, ParsedDefinitionsEndToEnd) {
  // Each format's reading of "no type" and "no delay", prepared by setup.
  const std::string exe = exe_;
  // The documents and formats are paired by index. The XML one writes no value, yet setup accepts
  // its positional argument, so the reader has to deliver an empty value and not an absent one.
  const std::string docs[] = {
      R"({"name":"n","exe":")" + exe + R"(","args":[{"type":"positional","value":""}]})",
      "<check name=\"n\" exe=\"" + exe + "\"><arguments><arg type=\"positional\"/></arguments></check>",
      "Check Name: n\nExecutable: " + exe + "\nArguments: [{type: positional, value: ''}]\n",
  };
  const Format formats[] = {Format::JSON, Format::XML, Format::YAML};
  for (int i = 0; i < 3; ++i) {
    auto c = parseCheck(formats[i], docs[i]);
    ASSERT_TRUE(c.has_value()) << c.error().text();
    EXPECT_TRUE((*c)->setup(conf_)) << docs[i];
    EXPECT_EQ((*c)->CheckType, "service");
    EXPECT_EQ((*c)->Delay->ns, 1'000'000'000);
  }
  // An empty YAML document reads as an empty record, which setup rejects.
  auto empty = parseYAML("");
  ASSERT_TRUE(empty.has_value());
  // Only the name and the program are reported, because setup has filled in the type, the delay
  // and the NSCA settings before validation.
  auto err = (*empty)->setup(conf_);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(),
            validationLine("CheckConfig.Name", "Name", "required") + "\n" +
                validationLine("CheckConfig.Executable", "Executable", "file", "not set: name the program to run"));
}

}  // namespace
}  // namespace ostrell::config
