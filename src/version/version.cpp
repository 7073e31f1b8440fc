/*
 * Turns raw build stamps into a BuildInfo and prints it. Version() passes the compiled-in stamps
 * to fromRaw(), which parses the numeric ones, composes the version string from tag, commit and
 * dirty state, and reads major, minor and patch back out of that string. A numeric stamp that
 * cannot be parsed does not stop this; its field keeps its default. Detail() builds the report and
 * ends it with Meta(), and DetailLine() folds it into one line.
 */
#include "version/version.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <regex>

#include "version/buildstamp.h"
#include "version/semver.h"

namespace ostrell::version {

// Starts out null, so it must be assigned before anything reads through it.
std::shared_ptr<const BuildInfo> Ver;

namespace {

using namespace std::chrono;

// Isolates the leading digits of the patch part ("8-abc1234" -> "8").
const std::regex& patchReIsolated() {
  static const std::regex re("^([0-9]+)(?:[-+](.*)?)?$");
  return re;
}

// True for an empty string as well, so a missing stamp is skipped rather than reported as a bad
// number.
bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

template <class T>
bool parseDecimal(std::string_view s, T& out) {
  // from_chars reads a minus sign but no plus, so "+5" is accepted here, for signed types only.
  if (std::is_signed_v<T> && !s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be used up: "12a" fails, though `out` is then already 12.
  return ec == std::errc() && p == s.data() + s.size();
}

Error stampError(std::string_view key, const std::string& value) {
  return Error(fmt::format("version: build stamp {} is not a decimal number: \"{}\"", key, value));
}

// The i-th field of `s` split at '.'; empty when absent.
std::string field(const std::string& s, size_t i) {
  size_t start = 0;
  for (size_t k = 0; k < i; ++k) {
    start = s.find('.', start);
    if (start == std::string::npos) return {};
    ++start;
  }
  // Without a further dot the length is far too large and substr stops at the end of the text.
  return s.substr(start, s.find('.', start) - start);
}

void setNumbers(BuildInfo& b) {
  // The canonical form has all three numbers, even for a shorthand such as "v2".
  const std::string canon = canonicalSemver(b.short_);
  if (canon.empty()) return;
  uint64_t n = 0;
  // Field 0 still carries the "v". A number beyond 64 bits leaves the member at its default.
  if (parseDecimal(field(canon, 0).substr(1), n)) b.Major = n;
  if (parseDecimal(field(canon, 1), n)) b.Minor = n;
  std::smatch m;
  const std::string patch = field(canon, 2);
  // Splitting at dots can leave a piece of the pre-release on the patch: "v1.2.3-rc.1" gives
  // "3-rc", of which 3 is kept.
  if (std::regex_match(patch, m, patchReIsolated()) && parseDecimal(m[1].str(), n)) b.Patch = n;
}

}  // namespace

sys_seconds BuildInfo::zeroTime() { return sys_days(year(1) / January / 1); }

std::string formatTime(sys_seconds t) {
  // floor rounds down before 1970 too: one second before the epoch is 23:59:59 on 1969-12-31, not
  // a negative time of day.
  const auto day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss hms(t - day);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} +0000 UTC", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

BuildInfo fromRaw(RawStamps raw) {
  static const char* const keys[] = {"sourceControl", "tag",  "hash", "shortHash", "postTagCommits",
                                     "dirty",         "time", "user", "sudoUser",  "host"};
  // Adds an empty value for each absent key and leaves given ones alone, so the lookups below find
  // every key.
  for (const char* k : keys) raw.try_emplace(k);

  BuildInfo b;
  b.SourceControl = raw["sourceControl"];
  b.TagVersion = raw["tag"];
  b.CommitHash = raw["hash"];
  b.CommitId = raw["shortHash"];
  b.BuildUser = raw["user"];
  b.RealBuildUser = raw["sudoUser"];
  b.BuildHost = raw["host"];

  Result<> parsed;
  if (const std::string& v = raw["postTagCommits"]; !blank(v)) {
    uint64_t n = 0;
    if (parseDecimal(v, n)) {
      b.PostTagCommits = n;
    } else {
      parsed = fail(stampError("postTagCommits", v));
    }
  }
  if (const std::string& v = raw["time"]; !blank(v)) {
    int64_t secs = 0;
    // Beyond the years 1 to 9999 the calendar arithmetic overflows and no
    // build can have happened there, so such a stamp counts as unparsable.
    constexpr int64_t lo = -62135596800, hi = 253402300799;
    if (parseDecimal(v, secs) && secs >= lo && secs <= hi) {
      b.BuildTime = sys_seconds(seconds(secs));
    } else {
      // Replaces an error from postTagCommits, so of two bad stamps this one is kept.
      parsed = fail(stampError("time", v));
    }
  }
  std::string dirty = raw["dirty"];
  std::transform(dirty.begin(), dirty.end(), dirty.begin(), [](unsigned char c) { return std::tolower(c); });
  b.Dirty = dirty == "1";

  // Tag v1.2.3 with 4 later commits, short hash abc1234 and a dirty tree gives
  // "v1.2.3-abc1234+4.dirty"; the clean tag itself stays "v1.2.3". Without a tag, source control
  // "git" and hash abc give "git-abc".
  std::string s = b.TagVersion.empty() ? b.SourceControl : b.TagVersion;
  if (b.TagVersion.empty() || b.PostTagCommits > 0) {
    b.Pre = b.TagVersion.empty() ? b.CommitHash : b.CommitId;
    s += fmt::format("-{}", b.Pre);
  }
  if (b.PostTagCommits > 0 || b.Dirty) {
    b.Build = fmt::format("{}{}", b.PostTagCommits, b.Dirty ? ".dirty" : "");
    s += fmt::format("+{}", b.Build);
  }
  b.short_ = std::move(s);
  // Moved only after the last lookup in it.
  b.raw = std::move(raw);

  // A parse error reaches `stamped` only when the composed version is not valid.
  const bool valid = isValidSemver(b.short_);
  if (valid)
    setNumbers(b);
  else
    b.stamped = std::move(parsed);
  b.isDefined = true;
  return b;
}

BuildInfo Version() {
  return fromRaw({
      {"sourceControl", stamp::sourceControl},
      {"tag", stamp::version},
      {"hash", stamp::commitHash},
      {"shortHash", stamp::commitShort},
      {"postTagCommits", stamp::numCommitsAfterTag},
      {"dirty", stamp::isDirty},
      {"time", stamp::buildTime},
      {"user", stamp::buildUser},
      {"sudoUser", stamp::buildSudoUser},
      {"host", stamp::buildHost},
  });
}

std::string BuildInfo::Detail() const {
  std::string out = fmt::format("{}\n\n", short_);
  out += fmt::format("====\nSource Control: {}\n", SourceControl);
  if (TagVersion.empty()) {
    out += fmt::format("Version: (Unversioned)\nCommit Hash: {}\n", CommitHash);
  } else if (PostTagCommits > 0) {
    out += fmt::format("Version Base: {}\nCommit Hash: {}\n", TagVersion, CommitHash);
  } else {
    out += fmt::format("Version: {}\n", TagVersion);
  }
  out += fmt::format("# of Commits Since {}: {}\n", TagVersion.empty() ? CommitId : TagVersion, PostTagCommits);
  out +=
      fmt::format("Uncommitted/Unstaged Changes: {}\n", Dirty ? "yes (dirty/monkeypatched build)" : "no (clean build)");
  // An untagged build has no version numbers to show.
  if (!TagVersion.empty()) out += fmt::format("====\nMajor: {}\nMinor: {}\nPatch: {}\n", Major, Minor, Patch);
  out += "====\n";
  out += Meta();
  return out;
}

std::string BuildInfo::DetailLine() const {
  const std::string all = Detail();
  std::string out;
  for (size_t from = 0; from < all.size();) {
    size_t end = all.find('\n', from);
    if (end == std::string::npos) end = all.size();
    const std::string_view line = std::string_view(all).substr(from, end - from);
    if (!line.empty() && line != "====") {
      if (!out.empty()) out += "; ";
      out += line;
    }
    // Steps over the newline; after a last line without one this passes the end and stops the
    // loop.
    from = end + 1;
  }
  return out;
}

std::string BuildInfo::Meta() const {
  std::string out;
  // With user "root" and sudo user "builder" the real user is "builder" and "root" is shown as the
  // sudo user. An empty or equal sudo user leaves the single line.
  if (!RealBuildUser.empty() && RealBuildUser != BuildUser) {
    out += fmt::format("Real Build User: {}\n", RealBuildUser);
    out += fmt::format("Sudo Build User: {}\n", BuildUser);
  } else {
    out += fmt::format("Build User: {}\n", BuildUser);
  }
  out += fmt::format("Build Time: {}\nBuild Host: {}\n", formatTime(BuildTime), BuildHost);
  return out;
}

}  // namespace ostrell::version
