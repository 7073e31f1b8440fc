#pragma once
// NSCA-NG connection settings: the agent's own (the [NSCA] table) and a
// check's override.

#include <cstdint>
#include <optional>
#include <string>

#include "base/validate.h"

namespace ostrell::config {

inline constexpr const char* dfltServer = OSTRELL_DEFAULT_SERVER;

struct NscaNgConfig {
  std::string Server;
  uint16_t Port = 0;
  std::optional<std::string> AuthID;
  std::string PSK;

  // Rules: Server required, Port required (non-zero), AuthID required
  // (present), PSK required. `path` is the record's place, e.g. "Config.NscaConfig".
  void validateInto(validate::Report& r, const std::string& path) const;
};

}  // namespace ostrell::config
