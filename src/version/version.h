#pragma once
// The build record: what the build stamped into the executable (see
// cmake/BuildStampGen.cmake), turned into a short version text, the
// semantic version numbers and a detailed report.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"

namespace ostrell::version {

using RawStamps = std::map<std::string, std::string>;

struct BuildInfo {
  std::string TagVersion;
  uint64_t PostTagCommits = 0;
  std::string CommitHash;
  std::string CommitId;
  std::string BuildUser;
  std::string RealBuildUser;
  // UTC; year 1, January 1, 00:00:00 when the build did not stamp a time.
  std::chrono::sys_seconds BuildTime = zeroTime();
  std::string BuildHost;
  bool Dirty = false;
  std::string SourceControl;
  uint64_t Major = 0;
  uint64_t Minor = 0;
  uint64_t Patch = 0;
  std::string Pre;
  std::string Build;

  bool isDefined = false;
  // An error when a stamp could not be parsed and the short text is no
  // semantic version; the rest of the record is filled in either case.
  Result<> stamped;
  RawStamps raw;
  std::string short_;  // the short version text ("short" is a keyword here)

  const std::string& Short() const { return short_; }
  std::string Detail() const;
  // Detail as one log line: its fields joined by "; ", without the blank
  // line and the "====" rules that only lay it out for a terminal.
  std::string DetailLine() const;
  std::string Meta() const;

  static std::chrono::sys_seconds zeroTime();
};

// The record built from this executable's stamps (see BuildInfo::stamped).
BuildInfo Version();
// The same from given raw stamps (keys "sourceControl", "tag", "hash",
// "shortHash", "postTagCommits", "dirty", "time", "user", "sudoUser", "host").
BuildInfo fromRaw(RawStamps raw);

// "2024-03-05 14:07:09 +0000 UTC"
std::string formatTime(std::chrono::sys_seconds t);

// The program's build record; empty until start-up stores it.
extern std::shared_ptr<const BuildInfo> Ver;

}  // namespace ostrell::version
