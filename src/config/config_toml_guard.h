#pragma once
// A guard in front of toml++ 3.3: on some characters outside the ASCII range
// (U+00E9 or U+FD7F, for example) its white space test reaches a branch it
// marks unreachable, which is undefined behaviour. It makes that test on
// every character it meets outside strings and comments (in a bare value it
// reads ahead to the next white space, past quotes and equals signs), and in
// a multi-line basic string on the character after a backslash and on the
// first one past a line-ending backslash's blanks. The guard follows TOML's
// lexical structure as toml++ does and refuses the text, naming the place,
// before toml++ could make that test on such a character.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrell::config {

// The first place where the text stops being TOML, as far as its lexical
// structure goes (keys, values, strings, comments, tables, line ends, and
// nesting no deeper than toml++ allows); or where toml++ would test a
// character outside the ASCII range for white space.
struct TomlTextStop {
  size_t offset = 0;  // in bytes
  size_t line = 1;
  size_t column = 1;  // in characters; a byte order mark at the start is not counted
  std::string what;
  bool refuse = false;  // refused whatever follows: toml++ would test the character here
};
std::optional<TomlTextStop> findTomlTextStop(std::string_view text);

// "SOURCE:LINE:COLUMN: ..." where toml++ would test a character outside the
// ASCII range for white space, or where the text stops being TOML with such
// a character after it (toml++ may read ahead that far); success otherwise: a
// text that stops being TOML with only ASCII after that place is left to
// toml++, which reports the mistake in its own words. Characters outside the
// ASCII range inside strings and comments are kept as they are. A byte order
// mark at the very start is allowed.
Result<> checkTomlText(std::string_view text, std::string_view source);

}  // namespace ostrell::config
