/*
 * Checks splayOffset, which turns a host, a check name and a delay into a repeatable offset inside
 * that delay. The tests cover its range, one pinned value, delays of zero or less, and how evenly
 * many names spread.
 */
#include "schedule/splay.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <set>

namespace ostrell::exec {
namespace {

using namespace std::chrono_literals;

TEST(Splay, OffsetsAreStableAndWithinTheDelay) {
  static const struct {
    const char* host;
    const char* check;
    std::chrono::nanoseconds delay;
  } cases[] = {
      {"web1.example", "disk-root", 60s},
      {"web1.example", "disk-root", 1s},
      {"web2.example", "disk-root", 60s},
      {"", "", 5s},
      {"h", "c", 1ns},
      {"h", "c", 24h},
  };
  for (const auto& tc : cases) {
    auto a = splayOffset(tc.host, tc.check, tc.delay);
    EXPECT_EQ(a, splayOffset(tc.host, tc.check, tc.delay)) << tc.host << " " << tc.check;
    EXPECT_GE(a.count(), 0) << tc.host << " " << tc.check;
    // The delay itself is excluded, so a delay of 1ns leaves 0 as the one possible offset.
    EXPECT_LT(a, tc.delay) << tc.host << " " << tc.check;
  }
  // Pinned: the offsets must not move between builds, or every upgrade
  // would shift each check's phase.
  EXPECT_EQ(splayOffset("web1.example", "disk-root", 60s).count(), 36'558'494'692);
  EXPECT_EQ(splayOffset("", "", 5s), splayOffset("", "", 5s));
}

TEST(Splay, NonPositiveDelayGivesZero) {
  EXPECT_EQ(splayOffset("h", "c", 0s), 0ns);
  EXPECT_EQ(splayOffset("h", "c", -5s), 0ns);
}

TEST(Splay, HostAndNameBothCountAndTheirBoundaryToo) {
  // "ab"+"c", "a"+"bc" and "abc"+"" join to the same text, so four distinct offsets need the
  // boundary to count.
  std::set<int64_t> seen;
  for (auto [h, c] :
       std::array<std::pair<const char*, const char*>, 4>{{{"ab", "c"}, {"a", "bc"}, {"ab", "d"}, {"abc", ""}}})
    seen.insert(splayOffset(h, c, 3600s).count());
  EXPECT_EQ(seen.size(), 4u);
}

// Checks named c1..cN that share a delay fill each tenth of it about evenly.
TEST(Splay, ChecksThatShareADelaySpreadOverIt) {
  for (int n : {1000, 10000}) {
    std::array<int, 10> bins{};
    for (int i = 1; i <= n; ++i) {
      auto off = splayOffset("bench", fmt::format("c{}", i), 50s);
      // Tenths of 50s are 5s wide: 12s falls in bin 2, and offsets below 50s never pass bin 9.
      ++bins[static_cast<size_t>(off / 5s)];
    }
    for (int b : bins) {
      // For 1000 checks the bounds are 80 and 120, both excluded.
      EXPECT_GT(b, n / 10 * 8 / 10) << n;
      EXPECT_LT(b, n / 10 * 12 / 10) << n;
    }
  }
}

}  // namespace
}  // namespace ostrell::exec
