// Fuzzes the reading of Icinga 2's answers and of a plugin's output: never a
// crash, a delivery only on a 200, texts bounded, and the output's text and
// metrics as the plugin rules make them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "icinga/answer.h"
#include "icinga/check_result.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrell::icinga;
  if (size < 1) return 0;
  // The first byte picks the HTTP status from the ones that matter.
  static constexpr long kStatus[] = {200, 201, 400, 401, 403, 404, 500, 503, 302};
  const long status = kStatus[data[0] % (sizeof kStatus / sizeof kStatus[0])];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  for (const Answer& a : {readCheckResultAnswer(status, body), readCreateAnswer(status, body)}) {
    if (a.delivered() && status != 200 && a.text.find("already exists") == std::string::npos) std::abort();
    if (a.status != status) std::abort();
    if (a.text.size() > 4096) std::abort();  // the core's words are cut at 1 KiB each
  }
  SplitOutput s = splitOutput(body);
  if (s.text.find('|') != std::string::npos) std::abort();
  for (const std::string& m : s.perfdata)
    if (m.empty()) std::abort();
  return 0;
}
