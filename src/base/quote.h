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

// What of outside text a terminal keeps as it is shown.
enum class KeepControls {
  None,
  Tab,             // a column separator, as in a result line
  TabAndLineFeed,  // a log line whose text runs over several lines
};

// `s` as a terminal may show it: the controls a terminal acts on (C0 but for
// those `keep` names, DEL, and the C1 controls U+0080 to U+009F, CSI among
// them) and bytes that are no UTF-8 (an 8-bit terminal reads 0x9B as CSI)
// are escaped as quoteText escapes them; everything else, backslashes too,
// stays as it is, so text without them comes back unchanged.
//   ESC ] 0 ; t BEL  ->  \x1b]0;t\a
//   U+009B 2J        ->  \u009b2J
//   byte 9B          ->  \x9b
std::string escapeControls(std::string_view s, KeepControls keep);
// Bytes of the unit of escapeControls' output at s[i]: a whole escape
// (\xNN, \uNNNN or a short one such as \n), or one character; so a cut
// between units never leaves half an escape.
size_t escapedUnitWidth(std::string_view s, size_t i);

// Text of several lines as one line for a field that ends at a line feed
// (systemd's STATUS=, a plugin's output line) or a log line: its lines joined
// with "; ", other C0 controls, DEL and each byte of `asBlank` as spaces; past
// `max` bytes cut before the next character and "..." added.
//   a<LF>b<TAB>c  ->  a; b c
std::string flattenLine(std::string_view text, size_t max, std::string_view asBlank = {});

}  // namespace ostrell
