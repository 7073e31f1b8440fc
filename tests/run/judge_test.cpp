/*
 * Checks how an exit code is judged against a list of acceptable codes, or against defaults for
 * service and host checks, and how strings are listed as text.
 */
#include "run/judge.h"

#include <gtest/gtest.h>

namespace ostrell::exec {
namespace {

TEST(Judge, FollowsTheListOrTheCheckTypeDefaults) {
  using L = std::optional<std::vector<int64_t>>;
  // In these rows clear is set exactly when a nonzero code passes. Zero passes even against {5} or
  // an empty list, while 1 fails there. Without a list, 3 passes for a service but not for a host.
  struct Case {
    int64_t code;
    L list;
    const char* type;
    bool ok;
    bool clear;
  } cases[] = {
      {0, std::nullopt, "service", true, false},
      {1, std::nullopt, "service", true, true},
      {3, std::nullopt, "service", true, true},
      {4, std::nullopt, "service", false, false},
      {-1, std::nullopt, "service", false, false},
      {2, std::nullopt, "host", true, true},
      {3, std::nullopt, "host", false, false},
      {4, L{{0, 4}}, "service", true, true},
      {0, L{{5}}, "service", true, false},
      {5, L{{5}}, "host", true, true},
      {1, L{{5}}, "service", false, false},
      {1, L{std::vector<int64_t>{}}, "service", false, false},
      {0, L{std::vector<int64_t>{}}, "host", true, false},
      {-1, L{{-1}}, "service", true, true},
      {200, L{{7, -3}}, "host", true, true},
  };
  for (const auto& c : cases) {
    auto j = judge(c.code, c.list, std::string_view(c.type) == "host");
    EXPECT_EQ(j.ok, c.ok) << c.code << " " << c.type;
    EXPECT_EQ(j.clearErr, c.clear) << c.code << " " << c.type;
  }
}

TEST(ListText, QuotesEveryElement) {
  EXPECT_EQ(listText({}), "[]string(nil)");
  EXPECT_EQ(listText({"a", "b c"}), R"([]string{"a", "b c"})");
}

}  // namespace
}  // namespace ostrell::exec
