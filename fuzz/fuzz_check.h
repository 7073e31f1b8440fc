#pragma once
// One fuzz input: read a definition, validate it as read, then prepare it
// against a stub agent configuration and validate again. Nothing may crash,
// hang or leak whatever the bytes say.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "config/config.h"
#include "config/readers.h"

namespace ostrell::fuzz {

inline config::Config& stubConfig() {
  static config::Config* conf = [] {
    auto* c = new config::Config;
    c->HostID = "fuzz-host";
    c->NscaConfig = std::make_shared<config::NscaNgConfig>(config::NscaNgConfig{"mon", 5668, "fuzz-host", "psk"});
    return c;
  }();
  return *conf;
}

// Setup creates the working directory; inputs must not scatter directories
// over the machine, so a present one is pointed into a private folder.
inline const std::string& scratchDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/ostrell-fuzz-XXXXXX";
    const char* d = mkdtemp(tmpl);
    return std::string(d ? d : "/tmp") + "/wd";
  }();
  return dir;
}

inline int fuzzOne(config::Format f, const uint8_t* data, size_t size) {
  auto parsed = config::parseCheck(f, std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed || !*parsed) return 0;
  config::CheckConfig& c = **parsed;
  (void)c.validate();
  if (c.WorkingDir && !c.WorkingDir->empty()) c.WorkingDir = scratchDir();
  c.configPath = "checks/fuzz.def";
  (void)c.setup(stubConfig());
  if (c.Delay) (void)formatDuration(c.Delay->ns);
  return 0;
}

}  // namespace ostrell::fuzz
