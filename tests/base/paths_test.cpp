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

TEST(Paths, CleanIsLexical) {
  static const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},           {"/", "/"},           {"//a//b/", "/a/b"},  {"a/./b", "a/b"},    {"/a/../b", "/b"},
      {"/../x", "/x"},     {"../x", "../x"},     {"a/..", "."},        {"a/b/../../..", ".."}, {"/a/b/.", "/a/b"},
      {"./", "."},         {"a//b//../c", "a/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.out) << "input: " << c.in;
}

TEST(Paths, DirAndJoin) {
  EXPECT_EQ(dir("/a/b"), "/a");
  EXPECT_EQ(dir("/a"), "/");
  EXPECT_EQ(dir("a"), ".");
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

  auto bad = canonicalise("~nosuchuser-ostrell/x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().msg.find("nosuchuser-ostrell"), std::string::npos);
}

TEST(Paths, ExistsOnlyAbsenceIsFalse) {
  TempDir tmp;
  const std::string& d = tmp.path();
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
  mode_t old = umask(0);
  EXPECT_TRUE(mkdirAll(d + "/a/b/c", 0700));
  EXPECT_TRUE(mkdirAll(d + "/a/b/c", 0700));  // existing is fine
  struct stat st{};
  ASSERT_EQ(stat((d + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(writeFile(d + "/a/f", "hello", 0600));
  ASSERT_EQ(stat((d + "/a/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Rewriting truncates and keeps the mode of an existing file.
  chmod((d + "/a/f").c_str(), 0640);
  ASSERT_TRUE(writeFile(d + "/a/f", "hi", 0600));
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

}  // namespace
}  // namespace ostrell::paths
