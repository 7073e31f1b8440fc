#pragma once
// How deep the first YAML document nests, measured on libyaml's event
// stream before yaml-cpp builds its tree. Text inside scalars (block
// scalars full of dashes or brackets) is not nesting and is never counted.

#include <string_view>

#include "base/error.h"

namespace ostrell::config {

// Definitions are a few levels deep; anything past this is refused.
inline constexpr int kMaxYAMLDepth = 64;

// An error naming the line and column where the first document opens its
// level kMaxYAMLDepth + 1. A document libyaml cannot parse passes, so that
// the reader reports its own syntax error; yaml-cpp bounds its recursion on
// such input by itself.
Result<> checkYAMLDepth(std::string_view doc);

}  // namespace ostrell::config
