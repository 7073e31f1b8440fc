/*
 * Turns the keys a definition sets into warnings for those the known list lacks. warnUnknown
 * filters with isKnownKey, which honours foldCase; each miss goes to unknownKeyWarning, which asks
 * nearestKey for a hint. That search ignores case whatever foldCase says, so under case-sensitive
 * matching 'server' is still reported, with 'Server' as the hint at distance 0.
 */
#include "config/unknown_keys.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace ostrell::config {

namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Optimal string alignment distance without regard to case: insertions,
// deletions, substitutions and swaps of neighbours each cost one.
size_t distance(std::string_view a, std::string_view b) {
  const size_t n = a.size(), m = b.size();
  std::vector<size_t> d((n + 1) * (m + 1));
  // at(i, j) is the cost of turning the first i characters of a into the first j of b.
  auto at = [&](size_t i, size_t j) -> size_t& { return d[i * (m + 1) + j]; };
  for (size_t i = 0; i <= n; ++i) at(i, 0) = i;
  for (size_t j = 0; j <= m; ++j) at(0, j) = j;
  for (size_t i = 1; i <= n; ++i)
    for (size_t j = 1; j <= m; ++j) {
      const size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      size_t v = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + cost});
      // A swap reaches back two rows and columns: "Naem" against "Name" costs 1, where
      // substitutions alone give 2.
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1]))
        v = std::min(v, at(i - 2, j - 2) + 1);
      at(i, j) = v;
    }
  return at(n, m);
}

// Keys are short names; a longer key (outside input) is never near one.
constexpr size_t kMaxCompared = 64;

}  // namespace

std::string_view nearestKey(std::string_view key, std::span<const std::string_view> known) {
  if (key.size() > kMaxCompared) return {};
  // Short keys get less slack: 'Sever' has 5 characters, so 2 edits are allowed and 'Server' at 1
  // qualifies.
  const size_t allowed = key.size() <= 3 ? 1 : key.size() <= 6 ? 2 : 3;
  std::string_view best;
  // Starting one past the limit lets the strict comparison below enforce it; on a tie the earlier
  // known key stays.
  size_t bestDist = allowed + 1;
  for (std::string_view k : known) {
    const size_t dist = distance(key, k);
    if (dist < bestDist) {
      best = k;
      bestDist = dist;
    }
  }
  return best;
}

bool isKnownKey(std::string_view key, std::span<const std::string_view> known, bool foldCase) {
  for (std::string_view k : known) {
    if (k == key) return true;
    if (foldCase && k.size() == key.size() &&
        std::equal(k.begin(), k.end(), key.begin(), [](char x, char y) { return lower(x) == lower(y); }))
      return true;
  }
  return false;
}

std::string unknownKeyWarning(const KeyAt& key, std::span<const std::string_view> known) {
  std::string out;
  if (key.line > 0) out = fmt::format("line {}, column {}: ", key.line, key.column);
  // The name is the file's own text: shown cut and escaped as a key should never need.
  std::string name;
  for (char c : key.name.substr(0, kMaxCompared)) {
    const auto u = static_cast<unsigned char>(c);
    // Control bytes could break up the message, so a newline prints as \x0a; bytes from 0x80 up
    // pass unchanged.
    if (u < 0x20 || u == 0x7f)
      name += fmt::format("\\x{:02x}", u);
    else
      name += c;
  }
  if (key.name.size() > kMaxCompared) name += "...";
  out += fmt::format("unknown key '{}'", name);
  // Compares the full name, not the cut one, so a name over 64 bytes gets no hint.
  if (std::string_view near = nearestKey(key.name, known); !near.empty())
    out += fmt::format("; did you mean '{}'?", near);
  else
    out += " is ignored";
  return out;
}

void warnUnknown(std::span<const KeyAt> keys, std::span<const std::string_view> known, bool foldCase,
                 std::vector<std::string>& out) {
  for (const KeyAt& k : keys)
    if (!isKnownKey(k.name, known, foldCase)) out.push_back(unknownKeyWarning(k, known));
}

}  // namespace ostrell::config
