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
Judgement judge(int64_t returnCode, const std::optional<std::vector<int64_t>>& acceptable, std::string_view checkType);

// A list as the runner logs argument vectors and environments:
//   {"a", "b c"}  ->  []string{"a", "b c"}
//   {}            ->  []string(nil)
std::string listText(const std::vector<std::string>& v);
// One text in double quotes as listText writes it:
//   say "hi"<LF>     ->  "say \"hi\"\n"
//   grüß             ->  "grüß"
//   byte FF          ->  "\xff"
//   U+0085, U+200B   ->  "\u0085\u200b"
std::string quoteForLog(std::string_view s);

}  // namespace ostrell::exec
