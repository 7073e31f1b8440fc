#pragma once
// Byte sizes as a configuration writes them: a whole number with an optional
// unit, "64MiB", "500KB", "1048576". Units are B, the decimal kB/KB, MB, GB
// (powers of 1000) and the binary KiB, MiB, GiB (powers of 1024).

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace ostrell {

// Empty text, a missing or negative number, an unknown unit and sizes beyond
// 2^63 are errors that quote the text: size: unknown unit "MB2" in "64MB2"
Result<uint64_t> parseByteSize(std::string_view text);

}  // namespace ostrell
