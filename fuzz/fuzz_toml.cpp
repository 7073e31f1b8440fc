// The agent configuration: bytes decoded over the built-in defaults, as a
// start or a reload does, then validated. Nothing may crash, hang or leak.
// And the guard in front of toml++ may never turn away a text toml++ takes:
// where the text is ASCII only (toml++ cannot go wrong on it), the guard's
// walk must not stop on any text toml++ parses.

#include <toml++/toml.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/validate.h"
#include "config/config.h"
#include "config/config_toml_guard.h"

namespace {

bool asciiOnly(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

bool tomlTakes(std::string_view s) {
  try {
    (void)toml::parse(s);
    return true;
  } catch (const toml::parse_error&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrell;
  auto text = std::string_view(reinterpret_cast<const char*>(data), size);
  if (asciiOnly(text) && tomlTakes(text) && config::findTomlTextStop(text)) __builtin_trap();

  config::Config c;
  if (!config::decodeConfig(c, config::dfltConfBytes(), "defaults")) __builtin_trap();
  if (!config::decodeConfig(c, text, "fuzz.conf")) return 0;
  if (c.NscaConfig) {
    validate::Report r;
    c.NscaConfig->validateInto(r, "Config.NscaConfig");
    (void)r.toError();
  }
  return 0;
}
