#pragma once
// Duration text, as definitions write it and as logs print it: an optional
// sign and number+unit pairs ("5s", "1m30s", "1.5h", "-250ms"); units ns,
// us (µs, μs), ms, s, m, h. Values are signed nanosecond counts.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/quote.h"  // quoteText, which duration errors use

namespace ostrell {

// "0" alone is zero. A number without a unit, an unknown unit, empty text
// and values beyond the int64 range are errors that quote the text:
//   time: missing unit in duration "90"
Result<int64_t> parseDuration(std::string_view text);

// Hours, minutes and seconds with leading zero units left out ("1m30s",
// "1h0m0s", "2.5s"); under a second in ms, µs or ns ("500ms", "1.5µs");
// zero is "0s".
std::string formatDuration(int64_t ns);

}  // namespace ostrell
