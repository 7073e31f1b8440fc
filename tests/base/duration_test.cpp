/*
 * Pins down how parseDuration and formatDuration turn text into signed 64-bit nanoseconds and
 * back. Tables cover accepted texts, refused texts with their exact error, and written forms; a
 * last test feeds the writer's output to the parser. The rows lean on the ends of the int64_t
 * range, where a sum or a sign change could overflow unnoticed.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace ostrell {
namespace {

constexpr int64_t kSec = 1'000'000'000;
// The negative end reaches one further than the positive one, so 9223372036854775808ns is valid
// only with a minus sign; the tables check both signs at this edge.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Terms add up: 1h2m3s is 3600 + 120 + 3 = 3723 seconds, and 4ms5us6ns adds 4'005'006 ns. A bare
// zero needs no unit, and digits may be absent on one side of the point, as in "1.s" and ".5s".
TEST(ParseDuration, Accepts) {
  static const struct {
    const char* text;
    int64_t ns;
  } cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"5s", 5 * kSec},
      {"250ms", 250'000'000},
      {"1m30s", 90 * kSec},
      {"1.5h", 5400 * kSec},
      {"-1.5h", -5400 * kSec},
      {"+5s", 5 * kSec},
      {"1h2m3s4ms5us6ns", 3723 * kSec + 4'005'006},
      {"10us", 10'000},
      {"10\xc2\xb5s", 10'000},  // micro sign
      {"10\xce\xbcs", 10'000},  // Greek mu
      {"1.s", kSec},
      {".5s", kSec / 2},
      {"1.0000000001s", kSec},  // below a nanosecond is dropped
      {"9223372036854775807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"2562047h47m16.854775807s", kMax},
      {"-2562047h47m16.854775808s", kMin},
  };
  for (const auto& c : cases) {
    auto got = parseDuration(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, c.ns) << c.text;
  }
}

// Three kinds of refusal are kept apart: no number or a total out of range is "invalid", a number
// followed by nothing or by a second point lacks its unit, and other trailing text is an unknown
// unit. Range is judged on the total as well as on each term: 5000000000000000000ns fits alone,
// but twice that is 10^19, above 2^63.
TEST(ParseDuration, RejectsWithQuotedText) {
  static const struct {
    const char* text;
    const char* err;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"90", R"(time: missing unit in duration "90")"},
      {"1m30", R"(time: missing unit in duration "1m30")"},
      {"5x", R"(time: unknown unit "x" in duration "5x")"},
      {"5S", R"(time: unknown unit "S" in duration "5S")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1..5s", R"(time: missing unit in duration "1..5s")"},
      {" 5s", R"(time: invalid duration " 5s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"5000000000000000000ns5000000000000000000ns",
       R"(time: invalid duration "5000000000000000000ns5000000000000000000ns")"},
      // Two terms that sum to 2^64 and more, where a wrapped sum would read 5s.
      {"9223372036854775808ns9223372036854775808ns5s",
       R"(time: invalid duration "9223372036854775808ns9223372036854775808ns5s")"},
      {"-9223372036854775808ns1ns", R"(time: invalid duration "-9223372036854775808ns1ns")"},
      {"1\"s", R"(time: unknown unit "\"s" in duration "1\"s")"},
      {"\xff", R"(time: invalid duration "\xff")"},
      {"1\n", R"(time: unknown unit "\n" in duration "1\n")"},
      // Text that would hide or reorder what follows is escaped, as in the log.
      {"5\u200bs", R"(time: unknown unit "\u200bs" in duration "5\u200bs")"},
      {"5\u202es", R"(time: unknown unit "\u202es" in duration "5\u202es")"},
      {"5\a", R"(time: unknown unit "\a" in duration "5\a")"},
  };
  for (const auto& c : cases) {
    auto got = parseDuration(c.text);
    // The value is read only when the assertion fails, which is just when the parser returned one.
    ASSERT_FALSE(got.has_value()) << c.text << " gave " << *got;
    EXPECT_EQ(got.error().text(), c.err);
  }
}

// Below a second the largest fitting unit is used, with a fraction if needed; from a second up,
// the smaller units stay even when zero, so 3600 seconds gives "1h0m0s". kMin has no positive
// counterpart in int64_t, so its row fails if the sign is dropped by plain negation.
TEST(FormatDuration, Writes) {
  static const struct {
    int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'000, "1\xc2\xb5s"},
      {1'500, "1.5\xc2\xb5s"},
      {500'000'000, "500ms"},
      {1'500'000, "1.5ms"},
      {kSec, "1s"},
      {5 * kSec, "5s"},
      {2 * kSec + kSec / 2, "2.5s"},
      {90 * kSec, "1m30s"},
      {60 * kSec, "1m0s"},
      {3600 * kSec, "1h0m0s"},
      {3723 * kSec + 1, "1h2m3.000000001s"},
      {-5 * kSec, "-5s"},
      {-1, "-1ns"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.ns), c.text) << c.ns;
}

TEST(Duration, TextRoundTrips) {
  // The elements must share one type for the braced list to be deduced, hence int64_t{0} and not a
  // plain 0. The value 1'500 takes the micro sign through the parser.
  for (int64_t ns : {int64_t{0}, int64_t{1}, int64_t{1'500}, int64_t{90} * kSec, int64_t{-7}, kMax, kMin,
                     int64_t{3723} * kSec + 4'005'006}) {
    auto back = parseDuration(formatDuration(ns));
    ASSERT_TRUE(back.has_value()) << formatDuration(ns);
    EXPECT_EQ(*back, ns);
  }
}

}  // namespace
}  // namespace ostrell
