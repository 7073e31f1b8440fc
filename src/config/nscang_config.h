#pragma once
// NSCA-NG connection settings: the agent's own (the [NSCA] table) and a
// check's override.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/nsca_defaults.h"
#include "base/validate.h"

namespace ostrell::config {

inline constexpr const char* kDefaultServer = OSTRELL_DEFAULT_SERVER;

struct NscaNgConfig {
  std::string Server;
  uint16_t Port = 0;
  std::optional<std::string> AuthID;
  std::string PSK;
  // The server's max_command_size: longer check output is cut so that the
  // whole result line fits. Absent: the agent's value, else nsca::kDefaultMaxCommandSize.
  std::optional<int64_t> MaxCommandSize = std::nullopt;
  // Report a host check's state 2 (unreachable) as 1 (down): Icinga 2 refuses
  // state 2 in a passive host result. An agent setting; a check's own record
  // takes the agent's value at setup.
  bool HostUnreachableAsDown = false;
  // Offer only the PSK suites: a server must prove the key, and a server
  // with a publicly trusted certificate for the dialled name is no longer
  // taken instead. An agent setting, as HostUnreachableAsDown.
  bool PSKOnly = false;
  // The agent file's `Server` may be a list: the first is `Server`, the rest
  // are tried after it in order when a session fails. A check's own block
  // names one server (it takes the agent's list when it names none).
  std::vector<std::string> Failover = {};

  // The servers in the order they are tried, joined with commas: how the
  // spool and the senders name the destination (a list is one destination,
  // so its order holds across a switch). A single server is its own name.
  std::string serverList() const;

  int64_t maxCommandSize() const { return MaxCommandSize.value_or(nsca::kDefaultMaxCommandSize); }

  // Rules: Server required, Port required (non-zero), AuthID required
  // (present), PSK required, MaxCommandSize when present above zero (gt).
  // `path` is the record's place, e.g. "Config.NscaConfig".
  // `pskRequired` false: the results go to Icinga 2's API, and a PSK
  // would carry none of them.
  void validateInto(validate::Report& r, const std::string& path, bool pskRequired = true) const;
};

}  // namespace ostrell::config
