#pragma once
// The agent's main loop: runs every check, reloads on SIGHUP, stops on
// SIGQUIT/SIGINT/SIGTERM once no run is in progress.

#include <memory>

#include "base/error.h"
#include "config/config.h"

namespace ostrell::exec {

// Runs the agent on the loop of base/loop.h until a stop signal; returns the
// collected errors (one per line) or none.
MaybeError Run(std::unique_ptr<config::Config> conf);

}  // namespace ostrell::exec
