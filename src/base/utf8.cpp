/*
 * Walks UTF-8 text by character so that a cut falls between two of them. The decoder takes one
 * byte for anything invalid, so a walk moves forward on broken input too.
 */
#include "base/utf8.h"

namespace ostrell::utf8 {

Rune decode(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  constexpr Rune bad{kBadRune, 1, false};
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1, true};
  if (c >= 0xC2 && c <= 0xDF && cont(1)) return {char32_t(c & 0x1F) << 6 | (b(1) & 0x3F), 2, true};
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    char32_t r = char32_t(c & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    // The bytes E0 80 80 would give 0, below 0x800, and are refused as an overlong form.
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3, true};
    return bad;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = char32_t(c & 0x07) << 18 | char32_t(b(1) & 0x3F) << 12 | char32_t(b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4, true};
  }
  return bad;
}

size_t prefixLen(std::string_view s, size_t max) {
  if (s.size() <= max) return s.size();
  size_t i = 0;
  // No end check is needed: i stays at most max, which is below s.size() here.
  for (;;) {
    const size_t w = decode(s, i).width;
    if (i + w > max) return i;
    i += w;
  }
}

std::string excerpt(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  return std::string(s.substr(0, prefixLen(s, max))) + "...";
}

}  // namespace ostrell::utf8
