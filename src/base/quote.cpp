#include "base/quote.h"

#include <fmt/format.h>

#include <utility>

#include "base/utf8.h"

namespace ostrell {

namespace {

// Control characters, and the format characters that would hide or reorder
// text, are escaped; everything else is shown as it is.
bool printable(char32_t r) {
  return !(r < 0x20 || (r >= 0x7f && r < 0xa0) || r == 0xad || r == 0x2028 || r == 0x2029 || r == 0xfeff ||
           (r >= 0x200b && r <= 0x200f) || (r >= 0x202a && r <= 0x202e));
}

std::string_view shortEscape(unsigned char c) {
  static constexpr std::pair<unsigned char, std::string_view> escapes[] = {
      {'\a', "\\a"}, {'\b', "\\b"}, {'\f', "\\f"}, {'\n', "\\n"},  {'\r', "\\r"},
      {'\t', "\\t"}, {'\v', "\\v"}, {'"', "\\\""}, {'\\', "\\\\"},
  };
  for (const auto& [ch, e] : escapes)
    if (ch == c) return e;
  return {};
}

}  // namespace

std::string quoteText(std::string_view s) {
  std::string out = "\"";
  auto hex = [&](unsigned v, int width, char kind) { out += fmt::format("\\{}{:0{}x}", kind, v, width); };
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (auto e = shortEscape(c); !e.empty()) {
      out += e;
      ++i;
      continue;
    }
    const utf8::Rune r = utf8::decode(s, i);
    if (!r.ok) {
      hex(c, 2, 'x');
    } else if (printable(r.r)) {
      out.append(s.substr(i, r.width));
    } else if (r.r < 0x80) {
      hex(r.r, 2, 'x');
    } else if (r.r < 0x10000) {
      hex(r.r, 4, 'u');
    } else {
      hex(r.r, 8, 'U');
    }
    i += r.width;
  }
  return out + "\"";
}

}  // namespace ostrell
