#pragma once
// A guard in front of toml++ 3.3: on some characters outside the ASCII range
// met outside strings and comments (U+00E9 or U+FD7F, for example) its white
// space test reaches a branch it marks unreachable, which is undefined
// behaviour. TOML allows no such character there, so the text is refused
// first, naming the place, and toml++ only sees text it handles.

#include <string_view>

#include "base/error.h"

namespace ostrell::config {

// "SOURCE:LINE:COLUMN: ..." for the first character outside the ASCII
// range that stands outside a string or a comment; none otherwise. A byte
// order mark at the very start is allowed. Columns count characters.
MaybeError checkTomlText(std::string_view text, std::string_view source);

}  // namespace ostrell::config
