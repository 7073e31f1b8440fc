/*
 * Checks how raw build stamps become a build record and its printed forms, and how version tags
 * are validated. Most tests make a map of string stamps with `raw`, adjust a few keys, pass it to
 * `fromRaw`, and compare the result's fields or text with exact literals. Parse failures show up
 * in the record's `stamped`, while the rest of the record stays readable. The tables at the end
 * and in between hold one input and its expected output per row. A change to wording, spacing or
 * line order in the printed text therefore breaks these tests.
 */
#include "version/version.h"

#include <gtest/gtest.h>

#include "version/semver.h"

namespace ostrell::version {
namespace {

// Starts with 0123456, unlike the default short hash abc1234, so an expected text shows which of
// the two was used.
const std::string H = "0123456789abcdef0123456789abcdef01234567";

// Leaves out the time, user, host and sudoUser keys; tests that need them add them to the returned
// map.
RawStamps raw(std::string tag, std::string count, std::string dirty, std::string shortHash = "abc1234") {
  return {{"sourceControl", "git"},
          {"tag", std::move(tag)},
          {"hash", H},
          {"shortHash", std::move(shortHash)},
          {"postTagCommits", std::move(count)},
          {"dirty", std::move(dirty)}};
}

TEST(Version, ShortTextTable) {
  static const struct {
    RawStamps in;
    // With a tag, the short hash appears only once commits follow it: count 3 gives
    // v2.4.1-abc1234+3, while count 0 on a dirty tree gives v2.4.1+0.dirty.
    const char* shortText;
    const char* pre;
    const char* build;
    // Zero when the resulting text is no semantic version: 2.4.1 lacks the v, and in
    // v2.4.1-0123456+3 the all-digit pre-release has a leading zero.
    uint64_t major, minor, patch;
  } cases[] = {
      {raw("v2.4.1", "0", "0"), "v2.4.1", "", "", 2, 4, 1},
      {raw("v2.4.1", "0", "1"), "v2.4.1+0.dirty", "", "0.dirty", 2, 4, 1},
      {raw("v2.4.1", "3", "0"), "v2.4.1-abc1234+3", "abc1234", "3", 2, 4, 1},
      {raw("v2.4.1", "3", "1"), "v2.4.1-abc1234+3.dirty", "abc1234", "3.dirty", 2, 4, 1},
      {raw("v2.1", "0", "0"), "v2.1", "", "", 2, 1, 0},
      {raw("2.4.1", "0", "0"), "2.4.1", "", "", 0, 0, 0},
      {raw("v2.4.1", "3", "0", "0123456"), "v2.4.1-0123456+3", "0123456", "3", 0, 0, 0},
      {raw("", "0", "0"), "git-0123456789abcdef0123456789abcdef01234567", H.c_str(), "", 0, 0, 0},
      {raw("", "2", "1"), "git-0123456789abcdef0123456789abcdef01234567+2.dirty", H.c_str(), "2.dirty", 0, 0, 0},
  };
  for (const auto& c : cases) {
    // Names the row in any failure below, since the checks themselves don't print the input.
    SCOPED_TRACE(c.shortText);
    auto b = fromRaw(c.in);
    EXPECT_TRUE(b.stamped);
    EXPECT_TRUE(b.isDefined);
    EXPECT_EQ(b.Short(), c.shortText);
    EXPECT_EQ(b.Pre, c.pre);
    EXPECT_EQ(b.Build, c.build);
    EXPECT_EQ(b.Major, c.major);
    EXPECT_EQ(b.Minor, c.minor);
    EXPECT_EQ(b.Patch, c.patch);
  }
}

TEST(Version, NoStampsAtAll) {
  auto b = fromRaw({});
  EXPECT_TRUE(b.stamped);
  EXPECT_EQ(b.Short(), "-");
  EXPECT_FALSE(b.Dirty);
  // An empty input still yields the full set of keys, so the record's map is larger than what was
  // passed in.
  EXPECT_EQ(b.raw.size(), 10u);
  EXPECT_EQ(b.Detail(),
            "-\n\n"
            "====\nSource Control: \n"
            "Version: (Unversioned)\nCommit Hash: \n"
            "# of Commits Since : 0\n"
            "Uncommitted/Unstaged Changes: no (clean build)\n"
            "====\n"
            "Build User: \n"
            "Build Time: 0001-01-01 00:00:00 +0000 UTC\nBuild Host: \n");
}

TEST(Version, UnparsableCountIsReportedOnlyWithoutSemver) {
  // The leading space makes the count unparsable, so it falls back to 0 and the text reads like an
  // exact tag build.
  auto r = raw("v2.4.1", " 3", "0");
  auto tagged = fromRaw(r);
  EXPECT_EQ(tagged.PostTagCommits, 0u);
  EXPECT_EQ(tagged.Short(), "v2.4.1");
  EXPECT_TRUE(tagged.stamped);

  // The same bad count now surfaces, because without a tag there is no semantic version to go by.
  r["tag"] = "";
  auto untagged = fromRaw(r);
  // Must be an ASSERT: the next line reads the error, which exists only when this holds.
  ASSERT_FALSE(untagged.stamped);
  EXPECT_EQ(untagged.stamped.error().msg, "version: build stamp postTagCommits is not a decimal number: \" 3\"");
  EXPECT_TRUE(untagged.isDefined);

  // The count is still bad here, yet the time's message is the one reported: one error is kept,
  // not a list.
  r["time"] = "12x";
  auto b3 = fromRaw(r);
  ASSERT_FALSE(b3.stamped);
  EXPECT_EQ(b3.stamped.error().msg, "version: build stamp time is not a decimal number: \"12x\"");
  EXPECT_EQ(b3.BuildTime, BuildInfo::zeroTime());
}

// Whitespace alone counts as absent, unlike " 3", which is an error when there is no tag.
TEST(Version, BlankValuesAreNotParsed) {
  auto r = raw("", "   ", "0");
  r["time"] = " ";
  auto b = fromRaw(r);
  EXPECT_TRUE(b.stamped);
  EXPECT_EQ(b.PostTagCommits, 0u);
}

TEST(Version, DirtyOnlyFromOne) {
  static const struct {
    const char* value;
    bool dirty;
  } cases[] = {{"", false}, {"0", false}, {"1", true}, {"true", false}, {"yes", false}, {"2", false}};
  for (const auto& c : cases) {
    auto b = fromRaw(raw("v1.0.0", "0", c.value));
    EXPECT_EQ(b.Dirty, c.dirty) << c.value;
  }
}

TEST(Version, TaggedCleanDetail) {
  auto r = raw("v2.4.1", "0", "0");
  // Seconds since the Unix epoch, printed in UTC as 2024-03-05 14:07:09.
  r["time"] = "1709647629";
  r["user"] = "alice";
  r["host"] = "builder";
  auto b = fromRaw(r);
  EXPECT_EQ(b.Detail(),
            "v2.4.1\n\n"
            "====\nSource Control: git\n"
            "Version: v2.4.1\n"
            "# of Commits Since v2.4.1: 0\n"
            "Uncommitted/Unstaged Changes: no (clean build)\n"
            "====\nMajor: 2\nMinor: 4\nPatch: 1\n"
            "====\n"
            "Build User: alice\n"
            "Build Time: 2024-03-05 14:07:09 +0000 UTC\nBuild Host: builder\n");
  // As the debug log shows it: one line.
  EXPECT_EQ(b.DetailLine(),
            "v2.4.1; Source Control: git; Version: v2.4.1; # of Commits Since v2.4.1: 0; "
            "Uncommitted/Unstaged Changes: no (clean build); Major: 2; Minor: 4; Patch: 1; "
            "Build User: alice; Build Time: 2024-03-05 14:07:09 +0000 UTC; Build Host: builder");
}

TEST(Version, DetailAfterTagAndUnversioned) {
  auto after = fromRaw(raw("v2.4.1", "3", "1"));
  EXPECT_NE(after.Detail().find("Version Base: v2.4.1\nCommit Hash: " + H +
                                "\n# of Commits Since v2.4.1: 3\n"
                                "Uncommitted/Unstaged Changes: yes (dirty/monkeypatched build)\n"),
            std::string::npos);
  // Without a tag, the "Commits Since" label falls back to the short hash, while the hash line
  // keeps the full one.
  auto unv = fromRaw(raw("", "2", "0"));
  EXPECT_NE(unv.Detail().find("Version: (Unversioned)\nCommit Hash: " + H + "\n# of Commits Since abc1234: 2\n"),
            std::string::npos);
  EXPECT_EQ(unv.Detail().find("Major:"), std::string::npos);
  // A tag that is no semantic version still shows its (zero) numbers.
  auto bad = fromRaw(raw("release-7", "0", "0"));
  EXPECT_NE(bad.Detail().find("====\nMajor: 0\nMinor: 0\nPatch: 0\n"), std::string::npos);
}

TEST(Version, MetaNamesBothUsersOnlyUnderSudo) {
  static const struct {
    const char* user;
    const char* sudo;
    const char* head;
  } cases[] = {
      {"root", "alice", "Real Build User: alice\nSudo Build User: root\n"},
      {"root", "", "Build User: root\n"},
      {"alice", "alice", "Build User: alice\n"},
  };
  // Two users are printed only if sudoUser is set and differs from user; alice under alice gives
  // the single line.
  for (const auto& c : cases) {
    auto r = raw("v1.0.0", "0", "0");
    r["user"] = c.user;
    r["sudoUser"] = c.sudo;
    auto b = fromRaw(r);
    EXPECT_EQ(b.Meta(), std::string(c.head) + "Build Time: 0001-01-01 00:00:00 +0000 UTC\nBuild Host: \n");
  }
}

TEST(Version, TimeOutsideCalendarIsAnError) {
  auto r = raw("", "0", "0");
  // Seventeen digits fit in 64 bits, so this fails on the range of dates, not on the number's
  // syntax.
  r["time"] = "99999999999999999";
  auto b = fromRaw(r);
  EXPECT_FALSE(b.stamped);
  EXPECT_EQ(b.BuildTime, BuildInfo::zeroTime());
  // A plus sign is accepted, and a stamp of 0 means 1970, which is distinct from the year 1 shown
  // for a missing time.
  r["time"] = "+0";
  auto b2 = fromRaw(r);
  EXPECT_TRUE(b2.stamped);
  EXPECT_EQ(formatTime(b2.BuildTime), "1970-01-01 00:00:00 +0000 UTC");
}

// The real stamps vary by build, so only properties that don't depend on their values are checked.
TEST(Version, ThisBuildHasARecord) {
  auto b = Version();
  EXPECT_TRUE(b.isDefined);
  EXPECT_FALSE(b.Short().empty());
  EXPECT_EQ(b.raw.size(), 10u);
}

TEST(Semver, Validity) {
  static const struct {
    const char* v;
    bool valid;
    const char* canon;
  } cases[] = {
      {"v1.2.3", true, "v1.2.3"}, {"v1.2.3-rc.1+build.5", true, "v1.2.3-rc.1"},
      {"v1", true, "v1.0.0"},     {"v1.2", true, "v1.2.0"},
      {"v1.2-rc1", false, ""},    {"v1+b", false, ""},
      {"1.2.3", false, ""},       {"v01.2.3", false, ""},
      {"v1.2.3-01", false, ""},   {"v1.2.3-0a", true, "v1.2.3-0a"},
      {"v1.2.3-", false, ""},     {"v1.2.3+", false, ""},
      {"v1.2.3.4", false, ""},    {"", false, ""},
      {"v", false, ""},
  };
  // The canonical form fills in missing numbers and drops build metadata: v1.2 becomes v1.2.0, and
  // v1.2.3-rc.1+build.5 becomes v1.2.3-rc.1. Invalid input gives an empty string. Shortened
  // versions can't carry a suffix, and a leading zero is refused in numeric parts (01) but not in
  // alphanumeric ones (0a).
  for (const auto& c : cases) {
    EXPECT_EQ(isValidSemver(c.v), c.valid) << c.v;
    EXPECT_EQ(canonicalSemver(c.v), c.canon) << c.v;
  }
}

}  // namespace
}  // namespace ostrell::version
