#pragma once
// Keys a file sets that the agent does not know. They stay ignored, so a
// file written for a newer version still loads, but each is said with its
// place and the nearest known key, since a misspelt key silently gives way
// to the default ("unknown key 'Sever'; did you mean 'Server'?").

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrell::config {

// A key as a file spells it and where it starts (line and column from 1;
// line 0 when the format does not say).
struct KeyAt {
  std::string name;
  size_t line = 0;
  size_t column = 0;
};

// The known key closest to `key` (an edit distance that counts a swap of two
// neighbours as one, without regard to case) when it is close enough to be a
// likely slip of the finger; empty otherwise.
std::string_view nearestKey(std::string_view key, std::span<const std::string_view> known);

// Whether `key` is one of `known`, exactly or, with `foldCase`, without
// regard to case.
bool isKnownKey(std::string_view key, std::span<const std::string_view> known, bool foldCase);

// "line 3, column 1: unknown key 'Sever'; did you mean 'Server'?"
std::string unknownKeyWarning(const KeyAt& key, std::span<const std::string_view> known);

// Appends a warning for each of `keys` that is not known.
void warnUnknown(std::span<const KeyAt> keys, std::span<const std::string_view> known, bool foldCase,
                 std::vector<std::string>& out);

}  // namespace ostrell::config
