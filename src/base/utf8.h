#pragma once
// UTF-8 decoding, one character at a time: the one decoder behind the
// program's quoted texts (duration errors, the log's argument lists) and
// the cleaning of check output for the wire.

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrell::utf8 {

inline constexpr char32_t kBadRune = 0xFFFD;

struct Rune {
  char32_t r;    // the character; kBadRune for a byte that starts no valid sequence
  size_t width;  // bytes taken: 1 to 4; 1 for an invalid byte
  bool ok;       // false for an invalid byte (a literal U+FFFD is ok, width 3)
};

// The character at s[i]; i must be below s.size(). Overlong forms,
// surrogates, values beyond U+10FFFF and cut-off sequences are invalid.
Rune decode(std::string_view s, size_t i);

// The length of the longest prefix of `s` that is at most `max` bytes and
// ends between two characters (an invalid byte counts as a character).
size_t prefixLen(std::string_view s, size_t max);

// `s` as it is when at most `max` bytes, else its longest such prefix that
// ends between two characters, followed by "...": for quoting outside text
// in a bounded message.
std::string excerpt(std::string_view s, size_t max);

}  // namespace ostrell::utf8
