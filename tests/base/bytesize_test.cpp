/*
 * Drives parseByteSize with two tables, one of texts with the count each must give and one of
 * texts with the exact error each must give. Both loops stream the input into the failure message,
 * so a failing row can be told from its neighbours. Together the tables pin the upper bound from
 * both sides: 2^63 is accepted and 2^63 + 1 is refused.
 */
#include "base/bytesize.h"

#include <gtest/gtest.h>

namespace ostrell {
namespace {

// KiB, MiB and GiB step by 1024, while kB, KB, MB and GB step by 1000. The bound holds after
// scaling: 8589934592GiB is 2^33 * 2^30 = 2^63, the largest count accepted here.
TEST(ByteSize, Parses) {
  static const struct {
    std::string_view text;
    uint64_t want;
  } cases[] = {
      {"0", 0},
      {"1048576", 1048576},
      {"512B", 512},
      {"64MiB", uint64_t{64} << 20},
      {"64 MiB", uint64_t{64} << 20},
      {"3KiB", 3072},
      {"2GiB", uint64_t{2} << 30},
      {"500kB", 500000},
      {"500KB", 500000},
      {"7MB", 7000000},
      {"1GB", 1000000000},
      {"8388608GiB", uint64_t{1} << 53},
      {"9223372036854775808", uint64_t{1} << 63},
      {"8589934592GiB", uint64_t{1} << 63},
  };
  for (const auto& c : cases) {
    auto r = parseByteSize(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

// The number ends at the first non-digit, so "1.5GiB" reads as 1 with the unit ".5GiB".
TEST(ByteSize, RefusesWithTheTextQuoted) {
  static const struct {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"", "size: missing number in \"\""},
      {"MiB", "size: missing number in \"MiB\""},
      {"-5MiB", "size: missing number in \"-5MiB\""},
      {"5mib", "size: unknown unit \"mib\" in \"5mib\""},
      {"5 TB", "size: unknown unit \"TB\" in \"5 TB\""},
      {"1.5GiB", "size: unknown unit \".5GiB\" in \"1.5GiB\""},
      {"99999999999999999999", "size: number out of range in \"99999999999999999999\""},
      {"9007199254740992GiB", "size: number out of range in \"9007199254740992GiB\""},
      // Numbers whose next digit would carry the count past 2^64 and wrap it
      // to a small size (1000 here): refused before the step.
      {"9223372036854775809", "size: number out of range in \"9223372036854775809\""},
      {"18446744073709552616", "size: number out of range in \"18446744073709552616\""},
      {"18446744073709551616KiB", "size: number out of range in \"18446744073709551616KiB\""},
  };
  for (const auto& c : cases) {
    auto r = parseByteSize(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.want);
  }
}

}  // namespace
}  // namespace ostrell
