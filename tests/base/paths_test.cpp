/*
 * Exercises the path helpers from pure text handling up to real folders, links and permissions.
 * The first tests compare strings only, or look up users and the working directory; the last three
 * build their files in a TempDir. The final one lays out folders and links with different owners
 * and modes, then checks for each path whether openOwnDir opens it or refuses it with the exact
 * text.
 */
#include "base/paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support/temp_dir.h"

namespace ostrell::paths {
namespace {

using ostrell::testing::TempDir;

// No path here needs to exist. A ".." at the root is dropped, so "/../x" gives "/x", but one that
// climbs above a relative start is kept: "a/b/../../.." gives "..".
TEST(Paths, CleanIsLexical) {
  static const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},          {"/", "/"},        {"//a//b/", "/a/b"},
      {"a/./b", "a/b"},   {"/a/../b", "/b"}, {"/../x", "/x"},
      {"../x", "../x"},   {"a/..", "."},     {"a/b/../../..", ".."},
      {"/a/b/.", "/a/b"}, {"./", "."},       {"a//b//../c", "a/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.out) << "input: " << c.in;
}

TEST(Paths, DirAndJoin) {
  EXPECT_EQ(dir("/a/b"), "/a");
  EXPECT_EQ(dir("/a"), "/");
  EXPECT_EQ(dir("a"), ".");
  // join cleans its result: "/etc/ostrell/../x.json" loses "ostrell" to the "..".
  EXPECT_EQ(join("/etc/ostrell", "../x.json"), "/etc/x.json");
}

TEST(Paths, CanonicaliseExpandsTildeAndMakesAbsolute) {
  auto home = homeDir();
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ(*canonicalise("~"), clean(*home));
  EXPECT_EQ(*canonicalise("~/x/../y"), clean(*home + "/y"));

  struct passwd* root = getpwuid(0);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(*canonicalise("~root/logs"), clean(std::string(root->pw_dir) + "/logs"));

  auto cwd = std::filesystem::current_path().string();
  EXPECT_EQ(*canonicalise("rel/./p"), clean(cwd + "/rel/p"));

  // An unknown user is an error that names the user; the tilde is not kept as a literal folder
  // name.
  auto bad = canonicalise("~nosuchuser-ostrell/x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().msg.find("nosuchuser-ostrell"), std::string::npos);
}

TEST(Paths, ExistsOnlyAbsenceIsFalse) {
  TempDir tmp;
  const std::string& d = tmp.path();
  // With an empty path, d + "/f" would be "/f" and the test would write to the root folder.
  ASSERT_FALSE(d.empty());
  EXPECT_TRUE(*exists(d));
  EXPECT_FALSE(*exists(d + "/missing"));
  ASSERT_TRUE(writeFile(d + "/f", "x", 0600));
  // A path through a regular file is an error, not an absence.
  auto through = exists(d + "/f/x");
  EXPECT_FALSE(through.has_value());
  // A dangling link does not exist.
  ASSERT_EQ(symlink("nowhere", (d + "/link").c_str()), 0);
  EXPECT_FALSE(*exists(d + "/link"));
}

TEST(Paths, MkdirAllAndWriteFileModes) {
  TempDir tmp;
  const std::string& d = tmp.path();
  ASSERT_FALSE(d.empty());
  // The umask is cleared so that the modes checked below are exactly those asked for, whatever the
  // caller's umask. It belongs to the whole process, hence the restore further down.
  mode_t old = umask(0);
  EXPECT_TRUE(mkdirAll(d + "/a/b/c", 0700));
  EXPECT_TRUE(mkdirAll(d + "/a/b/c", 0700));  // existing is fine
  struct stat st {};
  // The middle folder is checked, since the mode must reach the parents created on the way and not
  // just the last one.
  ASSERT_EQ(stat((d + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(writeFile(d + "/a/f", "hello", 0600));
  ASSERT_EQ(stat((d + "/a/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Rewriting truncates and keeps the mode of an existing file.
  chmod((d + "/a/f").c_str(), 0640);
  ASSERT_TRUE(writeFile(d + "/a/f", "hi", 0600));
  // Without truncation the old "hello" would now read "hillo".
  EXPECT_EQ(*readFile(d + "/a/f"), "hi");
  ASSERT_EQ(stat((d + "/a/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  umask(old);
  // A regular file in the way is an error.
  auto e = mkdirAll(d + "/a/f/sub", 0700);
  ASSERT_FALSE(e.has_value());
  EXPECT_NE(e.error().msg.find("/a/f"), std::string::npos);
  EXPECT_FALSE(readFile(d + "/nope").has_value());
}

// A folder the agent trusts is judged from / down, as OpenSSH judges a home:
// a folder on the way that another user owns or that others may write could
// have what follows swapped under the agent. Root's sticky /tmp (the test's
// own folder lies below it) may be crossed but never be the last.
TEST(Paths, OpenOwnDirJudgesTheWholePath) {
  // The expected texts below also spell out uid 0 as the agent's own user.
  if (::geteuid() != 0) GTEST_SKIP() << "playing another user takes root, to give folders to nobody";
  TempDir tmp;
  const std::string t = tmp.path();
  const auto dirAt = [&](const std::string& sub, mode_t mode, uid_t uid) {
    const std::string p = t + sub;
    ASSERT_EQ(::mkdir(p.c_str(), mode), 0) << p;
    // mkdir filters the mode through the umask, so 0777 could come out as 0755; chmod sets it in
    // full.
    ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
    ASSERT_EQ(::chown(p.c_str(), uid, uid), 0) << p;
  };
  const auto linkAt = [&](const std::string& target, const std::string& sub, uid_t uid) {
    const std::string p = t + sub;
    ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0) << p;
    // lchown changes the link itself. Plain chown would follow it and hand /ok to uid 65534,
    // spoiling the rows that need /ok to be root's.
    ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0) << p;
  };
  // Parents come before their children. Each spool is root's own with mode 0700, so a refusal of
  // one can only come from what lies before it on the path.
  dirAt("/ok", 0755, 0);
  dirAt("/ok/spool", 0700, 0);
  dirAt("/user", 0755, 65534);
  dirAt("/user/spool", 0700, 0);
  dirAt("/open", 0777, 0);
  dirAt("/open/spool", 0700, 0);
  dirAt("/sticky", 01777, 0);
  dirAt("/sticky/spool", 0700, 0);
  // The sticky bit stops other users from renaming entries that are not theirs, but not the
  // folder's owner. So /sticky may be crossed while /usersticky, with the same mode, may not.
  dirAt("/usersticky", 01777, 65534);
  dirAt("/usersticky/spool", 0700, 0);
  linkAt(t + "/ok", "/rootlink", 0);
  linkAt(t + "/ok", "/userlink", 65534);

  // openOwnDir gets this text as the end of its refusal, so the expected messages are built from
  // the same string.
  static const std::string why = "could change what the agent keeps there";
  const struct {
    const char* dir;
    std::string want;  // "" when trusted; {t} stands for the test's folder
  } cases[] = {
      {"/ok/spool", ""},
      {"/sticky/spool", ""},
      {"/rootlink/spool", ""},
      {"/ok/../ok/./spool", ""},
      {"/user/spool",
       "{t}/user/spool: the folder {t}/user on its path is owned by uid 65534, not by root or the agent's own user "
       "(uid 0); refused, since its owner " +
           why},
      {"/open/spool",
       "{t}/open/spool: the folder {t}/open on its path (owned by uid 0) is writable by group or others (mode 0777); "
       "refused, since they " +
           why + " (chmod go-w {t}/open)"},
      {"/usersticky/spool",
       "{t}/usersticky/spool: the folder {t}/usersticky on its path is owned by uid 65534, not by root or the agent's "
       "own user (uid 0); refused, since its owner " +
           why},
      {"/sticky", "{t}/sticky: is writable by group or others (mode 1777); refused, since they " + why +
                      " (chmod go-w {t}/sticky)"},
      {"/userlink/spool",
       "{t}/userlink/spool: {t}/userlink on its path is a link owned by uid 65534; refused, since its owner " + why},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.dir);
    std::string want = tc.want;
    // The search restarts from the front after each replacement, so it ends only because the
    // folder's path does not itself contain "{t}".
    for (size_t p; (p = want.find("{t}")) != std::string::npos;) want.replace(p, 3, t);
    auto fd = openOwnDir(t + tc.dir, why);
    // Success is mapped to the empty string, so one comparison covers both outcomes.
    EXPECT_EQ(fd ? "" : fd.error().text(), want);
    if (!fd) {
      // The tag marks a refusal over ownership or mode without matching on its text.
      EXPECT_EQ(fd.error().tag, kUntrustedTag);
    }
  }
}

}  // namespace
}  // namespace ostrell::paths
