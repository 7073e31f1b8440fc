/*
 * Reads the text in one pass, digits first and then the unit, with spaces allowed around both.
 * Both the number and its product with the unit's factor are checked against 2^63 before the
 * arithmetic, so nothing wraps.
 */
#include "base/bytesize.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <utility>

#include "base/duration.h"

namespace ostrell {

Result<uint64_t> parseByteSize(std::string_view text) {
  auto bad = [&](std::string_view why) { return fail(fmt::format("size: {} in {}", why, quoteText(text))); };
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  size_t digits = i;
  uint64_t n = 0;
  constexpr uint64_t limit = uint64_t{1} << 63;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const auto d = static_cast<uint64_t>(text[i] - '0');
    if (n > (limit - d) / 10) return bad("number out of range");  // before the step that would wrap
    n = n * 10 + d;
  }
  // A sign or a letter in front lands here, since no digit was consumed.
  if (i == digits) return bad("missing number");
  size_t unitStart = i;
  while (unitStart < text.size() && text[unitStart] == ' ') ++unitStart;
  std::string_view unit = text.substr(unitStart);
  while (!unit.empty() && unit.back() == ' ') unit.remove_suffix(1);

  static constexpr std::array<std::pair<std::string_view, uint64_t>, 9> units{{
      {"", 1},
      {"B", 1},
      {"kB", 1000},
      {"KB", 1000},
      {"MB", 1000 * 1000},
      {"GB", 1000 * 1000 * 1000},
      {"KiB", 1024},
      {"MiB", 1024 * 1024},
      {"GiB", 1024 * 1024 * 1024},
  }};
  // Names match exactly, case included: "64 MiB" gives 64 * 1048576 = 67108864, while "64mib"
  // falls through to the unknown-unit error, as does "1.5MB" with unit ".5MB".
  for (const auto& [name, factor] : units) {
    if (unit != name) continue;
    if (n > limit / factor) return bad("number out of range");
    return n * factor;
  }
  return bad(fmt::format("unknown unit {}", quoteText(unit)));
}

}  // namespace ostrell
