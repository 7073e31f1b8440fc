// Fuzzes the cleaning of check output: the result must be one line of valid
// UTF-8 without control characters, whatever the check printed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "nsca/text.h"

namespace {

bool validUtf8NoControls(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20) return false;
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string raw(reinterpret_cast<const char*>(data), size);
  std::string out = ostrell::nsca::stripNsca(raw);
  if (!validUtf8NoControls(out)) std::abort();
  std::string line = ostrell::nsca::svcResultLine(0, "h", "s", 0, raw);
  if (line.find('\n') != line.size() - 1) std::abort();
  // Cut to a limit taken from the input: within it, still one line of valid
  // UTF-8, a start of the uncut line, and never ending in half an escape.
  size_t limit = size == 0 ? 0 : 16 + data[0] * 4;
  auto fit = ostrell::nsca::svcResultLine(0, "h", "s", 0, raw, limit);
  const size_t head = std::string("[0] PROCESS_SERVICE_CHECK_RESULT;h;s;0;").size();
  if (fit.text.size() > std::max(limit, head + 1)) std::abort();
  if (fit.text.find('\n') != fit.text.size() - 1) std::abort();
  std::string kept = fit.text.substr(head, fit.text.size() - head - 1);
  if (!validUtf8NoControls(kept) || out.compare(0, kept.size(), kept) != 0) std::abort();
  if (kept.size() + fit.dropped != out.size()) std::abort();
  for (size_t i = 0; i < kept.size();) {
    if (kept[i] == '\\' && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) < 0x80) {
      if (i + 1 >= kept.size()) std::abort();  // cut between a backslash and its letter
      i += 2;
    } else {
      ++i;
    }
  }
  return 0;
}
