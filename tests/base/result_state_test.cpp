// The one table of result state names, as --run, `ostrell status` and the
// health result print them.
#include "base/result_state.h"

#include <gtest/gtest.h>

namespace ostrell {
namespace {

TEST(ResultState, NamesOfServiceAndHostStates) {
  struct {
    bool host;
    uint8_t state;
    std::string_view name;
  } cases[] = {
      {false, 0, "OK"}, {false, 1, "WARNING"}, {false, 2, "CRITICAL"},   {false, 3, "UNKNOWN"}, {false, 4, ""},
      {true, 0, "UP"},  {true, 1, "DOWN"},     {true, 2, "UNREACHABLE"}, {true, 3, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resultStateName(c.host, c.state), c.name) << (c.host ? "host " : "service ") << int(c.state);
}

}  // namespace
}  // namespace ostrell
