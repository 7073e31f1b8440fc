// The agent configuration: bytes decoded over the built-in defaults, as a
// start or a reload does, then validated. Nothing may crash, hang or leak.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/validate.h"
#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrell;
  config::Config c;
  if (!config::decodeConfig(c, config::dfltConfBytes(), "defaults")) __builtin_trap();
  auto text = std::string_view(reinterpret_cast<const char*>(data), size);
  if (!config::decodeConfig(c, text, "fuzz.conf")) return 0;
  if (c.NscaConfig) {
    validate::Report r;
    c.NscaConfig->validateInto(r, "Config.NscaConfig");
    (void)r.toError();
  }
  return 0;
}
