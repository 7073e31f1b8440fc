#pragma once
// How a run is judged and how its command is shown in the log.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrell::exec {

// Whether an exit code is acceptable for a check, and whether that clears the
// run's error. -1 stands for "no exit status" (a signal or a failed start).
struct Judgement {
  bool ok = false;
  bool clearErr = false;
};
Judgement judge(int64_t returnCode, const std::optional<std::vector<int64_t>>& acceptable, bool host);

// A list as the runner logs argument vectors and environments, each
// element quoted by quoteText (base/quote.h):
//   {"a", "b c"}  ->  []string{"a", "b c"}
//   {}            ->  []string(nil)
std::string listText(const std::vector<std::string>& v);

}  // namespace ostrell::exec
