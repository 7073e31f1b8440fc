#pragma once
// One generation of runners: those the supervisor started for one
// configuration. The supervisor ends a generation when a reload or stop
// signal arrives, whenever it arrives; each of its runners then ends at its
// next wait. No runner subscribes to the reload signals (`runChan`) itself:
// a runner started just after a signal cannot miss it, and costs no signal
// set.
//
// Loop thread only. Shared by the supervisor and the generation's runners;
// it goes with the last of them.

#include <list>

#include "base/loop.h"

namespace ostrell::exec {

class Generation {
 public:
  // Ends the generation with signal `sig`; the first signal counts. Wakes
  // every runner that waits on a timer of its own.
  void end(int sig);
  // The signal that ended the generation; 0 while it runs.
  int endedBy() const { return sig_; }
  // Whether a stop signal reached the generation (also after a reload ended it).
  bool stopped() const { return stopped_; }

  // Keeps a runner's wake-up timer known to the generation for as long as
  // the runner lives, so that end() can cut its wait short.
  class Waiter {
   public:
    Waiter(Generation& g, Wakeup& t) : g_(g), it_(g.timers_.insert(g.timers_.end(), &t)) {}
    ~Waiter() { g_.timers_.erase(it_); }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

   private:
    Generation& g_;
    std::list<Wakeup*>::iterator it_;
  };

 private:
  int sig_ = 0;
  bool stopped_ = false;
  std::list<Wakeup*> timers_;
};

}  // namespace ostrell::exec
