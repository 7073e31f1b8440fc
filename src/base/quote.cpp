/*
 * Turns outside text into something that can be shown, by three routes. quoteText() and
 * escapeControls() decode UTF-8 one character at a time and share the short escapes, but differ in
 * what they let through: the first also escapes quotes, backslashes and hidden format characters.
 * escapedUnitWidth() reads the second one's output back in whole units, and flattenLine() works on
 * bytes and replaces instead of escaping.
 */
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

namespace {

bool kept(char32_t r, KeepControls keep) {
  if (r == '\t') return keep != KeepControls::None;
  if (r == '\n') return keep == KeepControls::TabAndLineFeed;
  return false;
}

bool terminalControl(char32_t r) { return r < 0x20 || (r >= 0x7f && r < 0xa0); }

// Lower case only, matching the digits the escapes above are written with.
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string escapeControls(std::string_view s, KeepControls keep) {
  std::string out;
  size_t done = 0;  // s[done, i) goes out as it is
  auto flush = [&](size_t i) { out.append(s.substr(done, i - done)); };
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Quotes and backslashes pass here, so their entries in shortEscape() are never reached from
    // this function.
    if (c >= 0x20 && c < 0x7f) {  // the bulk: plain ASCII
      ++i;
      continue;
    }
    const utf8::Rune r = utf8::decode(s, i);
    if (r.ok && (!terminalControl(r.r) || kept(r.r, keep))) {
      i += r.width;
      continue;
    }
    if (out.empty()) out.reserve(s.size() + 16);
    flush(i);
    if (!r.ok) {
      out += fmt::format("\\x{:02x}", c);
      i += 1;
    } else {
      if (auto e = shortEscape(c); !e.empty() && r.r < 0x80)
        out += e;
      else if (r.r < 0x80)
        out += fmt::format("\\x{:02x}", static_cast<unsigned>(r.r));
      else
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(r.r));
      i += r.width;
    }
    done = i;
  }
  // `done` moves only past an escape, so zero means that nothing was escaped.
  if (done == 0) return std::string(s);
  flush(s.size());
  return out;
}

// `i` must be below s.size().
size_t escapedUnitWidth(std::string_view s, size_t i) {
  if (s[i] == '\\' && i + 1 < s.size()) {
    const char k = s[i + 1];
    const size_t digits = k == 'x' ? 2 : k == 'u' ? 4 : 0;
    if (digits > 0 && i + 2 + digits <= s.size()) {
      bool all = true;
      for (size_t j = i + 2; j < i + 2 + digits; ++j) all = all && isHex(s[j]);
      if (all) return 2 + digits;
    }
    if (k == 'a' || k == 'b' || k == 'f' || k == 'n' || k == 'r' || k == 't' || k == 'v') return 2;
  }
  return utf8::decode(s, i).width;
}

std::string flattenLine(std::string_view text, size_t max, std::string_view asBlank) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes of the form 10xxxxxx continue a character, so the cut waits for the next one to start
    // and the result may pass `max`. With max 3, "abüd" becomes "abü...": the ü begins at size 2
    // and ends at 4.
    if (out.size() >= max && (u & 0xC0) != 0x80) {
      out += "...";
      break;
    }
    if (c == '\n')
      out += "; ";
    else if (u < 0x20 || u == 0x7f || asBlank.find(c) != std::string_view::npos)
      out += ' ';
    else
      out += c;
  }
  return out;
}

}  // namespace ostrell
