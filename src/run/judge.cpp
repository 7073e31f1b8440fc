/*
 * Turns exit codes into verdicts and string lists into log text.
 */
#include "run/judge.h"

#include "base/quote.h"

namespace ostrell::exec {

Judgement judge(int64_t returnCode, const std::optional<std::vector<int64_t>>& acceptable, bool host) {
  if (acceptable) {
    // An empty list matches nothing, which leaves 0 as the one acceptable code.
    for (int64_t a : *acceptable)
      if (a < 0 || a == returnCode) return {true, true};
    // Exit status 0 carries no error, so it is reported whatever the list says.
    return {returnCode == 0, false};
  }
  if (returnCode == 0) return {true, false};
  // Without a list, code 3 is acceptable for a service but not for a host, and -1 for neither.
  int64_t worst = host ? 2 : 3;
  if (returnCode >= 1 && returnCode <= worst) return {true, true};
  return {false, false};
}

std::string listText(const std::vector<std::string>& v) {
  if (v.empty()) return "[]string(nil)";
  std::string out = "[]string{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += quoteText(v[i]);
  }
  return out + "}";
}

}  // namespace ostrell::exec
