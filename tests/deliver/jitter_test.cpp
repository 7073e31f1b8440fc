// The spread of the waits a fleet would otherwise share: with a fixed seed,
// a hundred waits of one step spread over their range, and the same seed
// draws them again.
#include "deliver/jitter.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace ostrell::deliver {
namespace {

using namespace std::chrono_literals;

struct Case {
  const char* name;
  std::chrono::milliseconds (Jitter::*draw)(std::chrono::milliseconds);
  std::chrono::milliseconds lo, hi;  // for a step of 1s
};

TEST(Jitter, AHundredWaitsOfOneStepSpreadOverTheirRange) {
  const Case cases[] = {
      {"full", &Jitter::full, 0ms, 1000ms},
      {"equal", &Jitter::equal, 500ms, 1000ms},
  };
  for (const Case& c : cases) {
    Jitter j(42), again(42);
    std::vector<std::chrono::milliseconds> got;
    for (int i = 0; i < 100; ++i) got.push_back((j.*c.draw)(1s));
    std::set<int64_t> distinct;
    int low = 0, high = 0;  // in the lower and the upper quarter of the range
    const auto quarter = (c.hi - c.lo) / 4;
    for (auto w : got) {
      EXPECT_GE(w, c.lo) << c.name;
      EXPECT_LE(w, c.hi) << c.name;
      distinct.insert(w.count());
      if (w < c.lo + quarter) ++low;
      if (w > c.hi - quarter) ++high;
      EXPECT_EQ((again.*c.draw)(1s), w) << c.name << ": the same seed draws the same waits";
    }
    EXPECT_GT(distinct.size(), 80u) << c.name;
    EXPECT_GE(low, 10) << c.name;
    EXPECT_GE(high, 10) << c.name;
  }
}

TEST(Jitter, AZeroStepStaysZero) {
  Jitter j(1);
  EXPECT_EQ(j.full(0ms), 0ms);
  EXPECT_EQ(j.equal(0ms), 0ms);
}

}  // namespace
}  // namespace ostrell::deliver
