/*
 * Parses and bounds the limits on a check's memory, CPU share and process count, returning the
 * value or an error that quotes what was given.
 */
#include "config/limits.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "base/bytesize.h"
#include "base/quote.h"

namespace ostrell::config {

Result<uint64_t> parseMemoryMax(std::string_view text) {
  auto n = parseByteSize(text);
  if (!n) return fail(n.error());
  if (*n < (1u << 20)) return fail(fmt::format("{} is less than 1MiB", quoteText(text)));
  return *n;
}

Result<double> parseCpuMax(std::string_view text) {
  std::string_view num = text;
  double scale = 1;
  if (num.ends_with('%')) {
    num.remove_suffix(1);
    scale = 0.01;
  }
  double v = 0;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  // Text left over after the number is refused, and so are "inf" and "nan", which from_chars
  // accepts; a NaN would slip through both range comparisons below.
  if (num.empty() || ec != std::errc() || p != num.data() + num.size() || !std::isfinite(v))
    return fail(fmt::format("{} is no share of a CPU; write \"0.5\" or \"50%\" for half of one", quoteText(text)));
  v *= scale;
  // The range applies after scaling, so "200%" is judged as 2.
  if (v <= 0 || v > 1024) return fail(fmt::format("{} is not more than 0 and at most 1024 CPUs", quoteText(text)));
  return v;
}

Result<int64_t> checkPidsMax(int64_t n) {
  if (n < 1) return fail(fmt::format("{} is less than 1", n));
  return n;
}

}  // namespace ostrell::config
