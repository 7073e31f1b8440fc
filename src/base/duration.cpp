/*
 * Converts between duration text and signed nanoseconds. Both directions work on an unsigned
 * magnitude and apply the sign last, because the magnitude of INT64_MIN does not fit in an int64.
 * Parsing adds up number and unit pairs from left to right; formatting fills a buffer from its end
 * towards its start.
 */
#include "base/duration.h"

#include <array>
#include <optional>
#include <tuple>
#include <utility>

#include "base/quote.h"

namespace ostrell {

namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|

std::optional<uint64_t> unitOf(std::string_view u) {
  static constexpr std::array<std::pair<std::string_view, uint64_t>, 8> units{{
      {"ns", 1},
      {"us", 1'000},
      {"\xc2\xb5s", 1'000},  // U+00B5 micro sign
      {"\xce\xbcs", 1'000},  // U+03BC Greek small letter mu
      {"ms", 1'000'000},
      {"s", 1'000'000'000},
      {"m", 60'000'000'000},
      {"h", 3'600'000'000'000},
  }};
  for (const auto& [name, ns] : units)
    if (name == u) return ns;
  return std::nullopt;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

Error invalid(std::string_view orig) { return Error("time: invalid duration " + quoteText(orig)); }

}  // namespace

Result<int64_t> parseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Runs after the sign is removed, so "-0" and "+0" are zero too; "00" is not and fails for its
  // missing unit.
  if (s == "0") return 0;
  if (s.empty()) return fail(invalid(text));

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return fail(invalid(text));

    // Integer part; anything past the int64 magnitude is out of range.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Keeps v * 10 from wrapping; the check after the addition then catches a last digit that
      // goes past 2^63.
      if (v > kMaxMagnitude / 10) return fail(invalid(text));
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMaxMagnitude) return fail(invalid(text));
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction: digits beyond what fits are dropped, not an error.
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        // Surplus digits are still consumed, or they would be taken for the start of the next
        // pair. scale grows only with digits kept in frac, so their ratio stays right.
        if (overflow) continue;
        if (frac > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = frac * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        frac = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return fail(invalid(text));

    // The unit runs up to the next digit or point, so a blank or sign becomes part of it: "1m 30s"
    // fails on the unknown unit "m ".
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) return fail(Error("time: missing unit in duration " + quoteText(text)));
    std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    auto unit = unitOf(unitText);
    if (!unit) return fail(Error("time: unknown unit " + quoteText(unitText) + " in duration " + quoteText(text)));

    if (v > kMaxMagnitude / *unit) return fail(invalid(text));
    v *= *unit;
    if (frac > 0) {
      // "1.5h" has v = 3.6e12 and adds 5 * (3.6e12 / 10) = 1.8e12. The cast drops what is below a
      // nanosecond, so "1.5ns" gives 1.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(*unit) / scale));
      if (v > kMaxMagnitude) return fail(invalid(text));
    }
    if (v > kMaxMagnitude - total) return fail(invalid(text));  // before the sum that would wrap
    total += v;
  }
  if (neg) return static_cast<int64_t>(~total + 1);  // two's complement; total may be 1<<63
  // The positive range ends one below the negative one, so 2^63 is accepted only with a minus
  // sign.
  if (total > kMaxMagnitude - 1) return fail(invalid(text));
  return static_cast<int64_t>(total);
}

namespace {

// Writes the fraction v / 10^prec into the tail of buf (before w), without
// trailing zeros and without the point when the fraction is zero. Returns
// the new start and the integer part.
std::pair<size_t, uint64_t> fmtFrac(char* buf, size_t w, uint64_t v, int prec) {
  // Turns true at the first nonzero digit from the right and stays so, which keeps inner zeros:
  // 1500 with prec 3 skips two zeros, writes ".5" and returns 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return {w, v};
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string formatDuration(int64_t ns) {
  // The longest text, "-2562047h47m16.854775808s", takes 25 bytes.
  char buf[32];
  size_t w = sizeof buf;
  const bool neg = ns < 0;
  uint64_t u = static_cast<uint64_t>(ns);
  // Negated as unsigned, since -INT64_MIN would overflow as a signed value.
  if (neg) u = ~u + 1;

  if (u < 1'000'000'000) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // The buffer fills backwards, so the second byte of the character goes in first.
      buf[--w] = '\xb5';  // U+00B5 as UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    std::tie(w, u) = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // After this u holds whole seconds. One hour leaves 3600, which gives "0s", then 60 minutes
    // give "0m", then "1h": once a larger unit is present, the smaller ones are printed even when
    // zero.
    std::tie(w, u) = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace ostrell
