#pragma once
// The one quoting of outside text in errors and logs.

#include <string>
#include <string_view>

namespace ostrell {

// `s` in double quotes with what could hide or garble it escaped: control
// characters, the format characters that hide or reorder text, and bytes
// that are no UTF-8; everything else is shown as it is.
//   say "hi"<LF>     ->  "say \"hi\"\n"
//   grüß             ->  "grüß"
//   byte FF          ->  "\xff"
//   U+0085, U+200B   ->  "\u0085\u200b"
std::string quoteText(std::string_view s);

}  // namespace ostrell
