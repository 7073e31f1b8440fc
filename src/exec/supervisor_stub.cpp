// Placeholder until the supervisor lands; replaced by the real code.
#include "exec/supervisor.h"

namespace ostrell::exec {
MaybeError Run(std::unique_ptr<config::Config>) { return Error("the agent's supervisor is not available in this build"); }
}  // namespace ostrell::exec
