#pragma once
// The agent configuration: one per configuration generation. Built by
// NewConfig (off the loop), read-only once handed over, except that the
// supervisor takes over a reload's queues and counters.

#include <asio/signal_set.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/loop.h"
#include "config/check_config.h"
#include "config/nscang_config.h"
#include "log/logger.h"

namespace ostrell::config {

inline constexpr const char* dfltConfPath = "/etc/ostrell/ostrell.conf";

// "missing logger when setting up Config"
const Error& ErrNoLog();

// The built-in default configuration text.
std::string_view dfltConfBytes();

struct Config {
  std::optional<std::string> HostID;
  std::string ConfDir;
  std::shared_ptr<NscaNgConfig> NscaConfig;

  bool debug = false;  // the key-log switch, handed to every NSCA-NG session
  log::Logger* log = nullptr;
  std::optional<std::string> confPath;
  std::vector<std::shared_ptr<CheckConfig>> checks;

  // Signal queues on the agent's loop (base/loop.h): stop signals, and
  // reload plus stop signals.
  std::shared_ptr<asio::signal_set> stopChan;
  std::shared_ptr<asio::signal_set> reloadChan;
  // Runs in progress, one counter for the whole agent run.
  std::shared_ptr<WaitGroup> checkHolds;

  MaybeError Setup();
  void setupOS();
  MaybeError setHostID();
  void setAuthID();
  MaybeError validate() const;
  MaybeError getChecks();
};

// Builds and sets up a configuration from the file at confPath (empty: the
// default path) over the built-in defaults.
Result<std::unique_ptr<Config>> NewConfig(const std::string& confPath, bool enableKeylog, log::Logger& log);

// Decodes one TOML document over `c`: keys the text sets replace the current
// values, the NSCA table is merged key by key. Errors name `source` (the
// file), the line and column, and the key.
MaybeError decodeConfig(Config& c, std::string_view text, std::string_view source);

// Example files (written when the configuration file is missing).
MaybeError writeDefaultExampleConf(const std::string& confPath);
MaybeError writeExampleChecks(const std::string& dir);

}  // namespace ostrell::config
