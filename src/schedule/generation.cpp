/*
 * Records the signal that ends a generation, then wakes its waiting runners.
 */
#include "schedule/generation.h"

#include "base/signals.h"

namespace ostrell::exec {

void Generation::end(int sig) {
  if (sig_ == 0) sig_ = sig;
  stopped_ = stopped_ || isStopSig(sig);
  for (auto* t : timers_) t->notify();
}

}  // namespace ostrell::exec
