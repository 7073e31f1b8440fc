#pragma once
// Semantic Versioning 2.0.0 with a leading "v", as release tags are written.
// "vMAJOR" and "vMAJOR.MINOR" count as shorthands for vMAJOR.0.0 and
// vMAJOR.MINOR.0 (without pre-release or build part).

#include <string>
#include <string_view>

namespace ostrell::version {

bool isValidSemver(std::string_view v);
// The version without its build part, shorthands completed with ".0";
// empty when `v` is not valid.
std::string canonicalSemver(std::string_view v);

}  // namespace ostrell::version
