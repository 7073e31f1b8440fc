#pragma once
// The answer to `ostrell status`: the agent, its destinations and its
// checks, put together from what the supervisor holds at this moment. Built
// on the loop in one pass; ten thousand checks take a few milliseconds.

#include <cstdint>
#include <string>

#include "config/config.h"
#include "control/server.h"
#include "schedule/runner.h"
#include "schedule/status_board.h"

namespace ostrell::deliver {
class Spool;
}
namespace ostrell::deliver {
class Router;
}

namespace ostrell::exec {

struct StatusSources {
  const config::Config& conf;  // the current configuration
  const StatusBoard& board;
  const Runner* runner;           // the current generation's; null when there is none
  deliver::Spool* spool;          // null without a spool
  const deliver::Router* router;  // where results go now; null: the first server of each list
  int64_t runsInFlight;
};

// The JSON answer (control/status.h), or an error answer for an unknown
// command or check name.
std::string statusAnswer(const control::Request& req, const StatusSources& src);

}  // namespace ostrell::exec
