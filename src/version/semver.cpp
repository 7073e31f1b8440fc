/*
 * Matches a version against a full and a shorthand pattern, each compiled once on first use.
 */
#include "version/semver.h"

#include <regex>

namespace ostrell::version {

namespace {

const std::regex& fullRe() {
  static const std::regex re(
      R"(^v(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*))"
      R"((?:-((?:0|[1-9][0-9]*|[0-9]*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9][0-9]*|[0-9]*[a-zA-Z-][0-9a-zA-Z-]*))*))?)"
      R"((?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?$)");
  return re;
}

const std::regex& shortRe() {
  static const std::regex re(R"(^v(0|[1-9][0-9]*)(?:\.(0|[1-9][0-9]*))?$)");
  return re;
}

}  // namespace

bool isValidSemver(std::string_view v) {
  const std::string s(v);
  return std::regex_match(s, fullRe()) || std::regex_match(s, shortRe());
}

std::string canonicalSemver(std::string_view v) {
  const std::string s(v);
  std::smatch m;
  if (std::regex_match(s, m, shortRe())) {
    // "v2" becomes "v2.0.0" and "v2.5" becomes "v2.5.0".
    return "v" + m[1].str() + "." + (m[2].matched ? m[2].str() : "0") + ".0";
  }
  if (!std::regex_match(s, fullRe())) return {};
  // A '+' can only open the build part: "v1.2.3-rc.1+5" gives "v1.2.3-rc.1". Without one, find
  // gives npos and the whole text stays.
  return s.substr(0, s.find('+'));
}

}  // namespace ostrell::version
