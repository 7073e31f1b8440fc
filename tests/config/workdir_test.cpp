// Making a check's working directory below folders the check's user can
// write: "home" is owned by nobody, who plays that user, and "other" is a
// root-owned directory such a user would like root to create into or hand
// over.

#include "config/workdir.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace ostrell::config {
namespace {

using ostrell::testing::TempDir;

constexpr uid_t kNobody = 65534;

class WorkDirWalk : public ::testing::Test {
 public:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "playing the check's user takes root, to give files to nobody";
    ASSERT_FALSE(tmp_.path().empty());
    ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
    ASSERT_EQ(::chown(home_.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::mkdir(other_.c_str(), 0750), 0);
    ASSERT_EQ(::mkdir((other_ + "/kept").c_str(), 0700), 0);
  }

  // A link as the check's user would make it.
  static void userLink(const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
    ASSERT_EQ(::lchown(at.c_str(), kNobody, kNobody), 0) << at;
  }
  static void rootLink(const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
  }

  // The entries of `dir` and below with owner and mode: what a walk that
  // went astray would change.
  static std::string tree(const std::string& dir) {
    std::string out;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return "(missing)";
    out += dir + " " + std::to_string(st.st_uid) + " " + std::to_string(st.st_mode & 07777) + "\n";
    if (!S_ISDIR(st.st_mode)) return out;
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
      while (auto* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.emplace_back(e->d_name);
      ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const auto& n : names) out += tree(dir + "/" + n);
    return out;
  }

  TempDir tmp_;
  std::string home_ = tmp_.sub("home");
  std::string other_ = tmp_.sub("other");
};

// A link in the path that root does not own stops the walk wherever it
// stands, and nothing is made or handed over where it points; a loop of
// root's links ends after as many links as the kernel follows.
TEST_F(WorkDirWalk, RefusesALinkItMayNotFollow) {
  const std::string refused = ", not by root; such a link is not followed";
  const struct {
    const char* name;
    std::function<void(WorkDirWalk&)> plant;
    std::string cwd;  // below the temporary directory
    std::string want;
  } cases[] = {
      {"the user's link as a parent", [](WorkDirWalk& t) { userLink(t.other_, t.home_ + "/lnk"); }, "/home/lnk/work",
       "mkdir {cwd}: {tmp}/home/lnk is a link owned by uid 65534" + refused},
      {"the user's link as the directory itself", [](WorkDirWalk& t) { userLink(t.other_ + "/kept", t.home_ + "/w"); },
       "/home/w", "mkdir {cwd}: {tmp}/home/w is a link owned by uid 65534" + refused},
      {"the user's link to a missing directory", [](WorkDirWalk& t) { userLink(t.other_ + "/new", t.home_ + "/d"); },
       "/home/d", "mkdir {cwd}: {tmp}/home/d is a link owned by uid 65534" + refused},
      {"the user's relative link behind root's",
       [](WorkDirWalk& t) {
         userLink("../other", t.home_ + "/rel");
         rootLink(t.home_ + "/rel", t.home_ + "/viaroot");
       },
       "/home/viaroot/sub", "mkdir {cwd}: {tmp}/home/rel is a link owned by uid 65534" + refused},
      {"a loop of root's links",
       [](WorkDirWalk& t) {
         rootLink("loop2", t.home_ + "/loop1");
         rootLink("loop1", t.home_ + "/loop2");
       },
       "/home/loop1/x", "mkdir {cwd}: too many levels of symbolic links"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.plant(*this);
    const std::string before = tree(other_);
    const std::string cwd = tmp_.path() + tc.cwd;
    std::string want = tc.want;
    want.replace(want.find("{cwd}"), 5, cwd);
    if (auto p = want.find("{tmp}"); p != std::string::npos) want.replace(p, 5, tmp_.path());

    NewDirs made;
    auto r = made.create(cwd, 0700);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), want);
    ASSERT_TRUE(made.chownOwn(kNobody, kNobody));
    EXPECT_EQ(tree(other_), before);
  }
}

// A link root owns is root's word, as the shipped /var/run -> /run is: the
// walk goes on at its target, absolute or relative, and hands over only
// the last folder it makes there.
TEST_F(WorkDirWalk, FollowsRootsOwnLinks) {
  rootLink(other_, home_ + "/abs");
  rootLink("../other/kept", home_ + "/rel");
  NewDirs made;
  ASSERT_TRUE(made.create(home_ + "/abs/kept/made", 0700));
  ASSERT_TRUE(made.create(home_ + "/rel/deeper/deepest", 0700));
  EXPECT_EQ(made.size(), 3u);
  ASSERT_TRUE(made.chownOwn(kNobody, kNobody));

  const struct {
    std::string dir;
    uid_t uid;
  } want[] = {{other_, 0},
              {other_ + "/kept", 0},
              {other_ + "/kept/made", kNobody},
              {other_ + "/kept/deeper", 0},  // a parent on the way stays root's
              {other_ + "/kept/deeper/deepest", kNobody}};
  for (const auto& w : want) {
    SCOPED_TRACE(w.dir);
    struct stat st {};
    ASSERT_EQ(::lstat(w.dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, w.uid);
  }
}

// Between making a directory and opening it, the user swaps a folder on the
// way for a link to root's directory, or the directory itself for one of
// its own. The walk holds the parent it made the directory in, so a swapped
// parent changes nothing; a swapped directory stops the walk. Either way no
// chown reaches root's directory.
TEST_F(WorkDirWalk, ASwapBetweenMakingAndOpeningNeverReachesRootsDirectory) {
  enum class Swap { LinkToOther, LinkToKept, OwnDir };
  const struct {
    const char* name;
    std::string cwd;      // below home
    std::string trigger;  // below home: swapped right after this one is made
    std::string swapped;  // below home
    Swap with;
    std::string want;  // the error; "" when the walk goes on in what it made
  } cases[] = {
      {"the parent for a link to a folder holding the same name", "/a/kept", "/a/kept", "/a", Swap::LinkToOther, ""},
      {"the directory itself for a link", "/kept", "/kept", "/kept", Swap::LinkToKept,
       "mkdir {home}/kept: {home}/kept is a link owned by uid 65534, not by root; such a link is not followed"},
      {"a parent for a link before the next is made", "/kept/sub", "/kept", "/kept", Swap::LinkToKept,
       "mkdir {home}/kept/sub: {home}/kept is a link owned by uid 65534, not by root; such a link is not followed"},
      {"the directory itself for the user's", "/kept", "/kept", "/kept", Swap::OwnDir,
       "mkdir {home}/kept: replaced by a directory of uid 65534 before it could be opened"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string before = tree(other_);
    const std::string swapped = home_ + tc.swapped;
    NewDirs made;
    int swaps = 0;
    made.afterMkdirForTest([&](const std::string& p) {
      if (p != home_ + tc.trigger) return;
      ++swaps;
      ASSERT_EQ(::rename(swapped.c_str(), (swapped + ".away").c_str()), 0);
      switch (tc.with) {
        case Swap::LinkToOther:
          userLink(other_, swapped);
          break;
        case Swap::LinkToKept:
          userLink(other_ + "/kept", swapped);
          break;
        case Swap::OwnDir:
          ASSERT_EQ(::mkdir(swapped.c_str(), 0755), 0);
          ASSERT_EQ(::chown(swapped.c_str(), kNobody, kNobody), 0);
          break;
      }
    });
    auto r = made.create(home_ + tc.cwd, 0700);
    EXPECT_EQ(swaps, 1);
    std::string want = tc.want;
    for (size_t p; (p = want.find("{home}")) != std::string::npos;) want.replace(p, 6, home_);
    EXPECT_EQ(r ? "" : r.error().text(), want);
    ASSERT_TRUE(made.chownOwn(kNobody, kNobody));
    EXPECT_EQ(tree(other_), before);
    if (want.empty()) {
      // What the walk made, wherever the user moved it, is what it handed over.
      struct stat st {};
      ASSERT_EQ(::lstat((home_ + "/a.away/kept").c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, kNobody);
    }

    std::filesystem::remove_all(swapped);
    std::filesystem::remove_all(swapped + ".away");
  }
}

// A relative working directory starts at the agent's own working directory.
TEST_F(WorkDirWalk, ARelativePathStartsAtTheWorkingDirectory) {
  char was[PATH_MAX];
  ASSERT_NE(::getcwd(was, sizeof was), nullptr);
  ASSERT_EQ(::chdir(tmp_.path().c_str()), 0);
  NewDirs made;
  auto r = made.create("home/./rel/../rel2", 0700);
  auto existing = made.create("other/../home", 0700);
  ASSERT_EQ(::chdir(was), 0);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(existing) << existing.error().text();
  EXPECT_EQ(made.size(), 2u);
  struct stat st {};
  EXPECT_EQ(::stat((home_ + "/rel").c_str(), &st), 0);
  EXPECT_EQ(::stat((home_ + "/rel2").c_str(), &st), 0);
}

}  // namespace
}  // namespace ostrell::config
