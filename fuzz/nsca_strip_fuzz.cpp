// Fuzzes the cleaning of check output: the result must be one line of valid
// UTF-8 without control characters, whatever the check printed.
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
  return 0;
}
