#pragma once
// The control socket's wiring: the configuration's `ControlSocket` opened
// as a control::Server on the agent's loop, each request answered from what
// the supervisor holds at that moment (status_report.h).
//
// Owned by the supervisor for the agent run; it reads the supervisor's
// `Current` and shares `RunShared` (the board, the run slots) and the
// router. The server holds it weakly: a request that comes after it has
// gone is told that the agent is stopping.

#include <memory>
#include <string>

#include "base/error.h"
#include "control/server.h"
#include "log/logger.h"
#include "schedule/current.h"

namespace ostrell::deliver {
class Router;
}

namespace ostrell::exec {

struct RunShared;

class ControlSocket {
 public:
  // Null when the configuration names no socket, or when it could not be
  // opened (logged: checks matter more than the view of them). An error
  // only when another agent answers on it (`control::kLiveTag`): two agents
  // on one socket would answer for each other.
  static Result<std::shared_ptr<ControlSocket>> open(const Current& now, std::shared_ptr<RunShared> shared,
                                                     std::shared_ptr<deliver::Router> router, log::Logger& log);

  ControlSocket(const Current& now, std::shared_ptr<RunShared> shared, std::shared_ptr<deliver::Router> router);

  // Stops listening and ends every connection.
  void close();

 private:
  std::string answer(const control::Request& req) const;

  const Current& now_;
  std::shared_ptr<RunShared> shared_;
  std::shared_ptr<deliver::Router> router_;
  std::shared_ptr<control::Server> server_;
};

}  // namespace ostrell::exec
