#pragma once
// What the supervisor holds at this moment, which its other rooms (the
// health loop, the control socket's answers) read: the current
// configuration, the current generation's runner and the spool. The
// supervisor writes it, on the loop, as a reload takes over or a generation
// starts; the others read it on the loop and keep nothing of it.

#include <memory>

#include "config/config.h"

namespace ostrell::deliver {
class Spool;
}

namespace ostrell::exec {

class Runner;

struct Current {
  std::shared_ptr<const config::Config> conf;  // replaced as a whole by a successful reload
  std::weak_ptr<Runner> runner;                // the current generation's
  std::shared_ptr<deliver::Spool> spool;       // null without one; one for the whole agent run, across reloads
};

}  // namespace ostrell::exec
