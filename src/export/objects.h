#pragma once
// What `ostrell export` declares on the monitoring core: one record per host
// or service object, collected from a loaded configuration in the core's own
// terms (host name, service name, freshness threshold). Plain data: the
// renderers (export/render.h) turn the list into a core's configuration.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/freshness.h"

namespace ostrell::exports {

struct CoreObject {
  enum class Kind { Host, Service };
  Kind kind = Kind::Service;
  std::string host;                  // the host name the results carry
  std::string service;               // empty for a host
  std::optional<std::string> check;  // the definition it comes from; none for the health
                                     // service and a host declared for its services only
  int64_t intervalNs = 0;            // how often results come: the delay (the health Interval)
  std::optional<int64_t> timeoutNs;
  // Seconds without a result before the core calls the object stale; none
  // for a host declared only so that its services have one (`--hosts`),
  // which receives no results of its own.
  std::optional<int64_t> thresholdS;
  bool disabled = false;
  std::string file;  // the definition's file, for messages; empty when none

  bool isHost() const { return kind == Kind::Host; }
};

struct Selection {
  std::vector<std::string> names = {};  // check names (or the health service's); empty: all
  bool hosts = false;                   // declare every host the services name
  bool disabled = false;                // include disabled checks
  int64_t floorNs = config::kFreshnessFloorNs;
};

// The objects for `conf`, sorted by host, then hosts before services, then
// service name (bytes), one object per host or host and service: two
// definitions that report as one service are one object with the larger
// threshold. A name in `sel.names` that matches nothing is an error naming
// it; nothing else fails.
Result<std::vector<CoreObject>> collect(const config::Config& conf, const Selection& sel);

// "no result from the agent for 4m" (hours, minutes and seconds, zero units
// left out): the output a stale object shows.
std::string staleText(int64_t thresholdS);

}  // namespace ostrell::exports
