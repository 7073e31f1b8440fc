#pragma once
// The bound on runs in flight (`MaxConcurrent`): a count of slots and a
// first-come-first-served queue of places. A tick takes a slot before it
// starts its program and gives it back when its report has ended, on every
// way out. Each generation's runner holds at most one place, for the first
// of its checks waiting for a slot; a granted place wakes the runner's own
// wake-up, the one its generation's end also wakes.
//
// Loop thread only.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <list>
#include <utility>

#include "base/loop.h"

namespace ostrell::exec {

class RunSlots {
 public:
  explicit RunSlots(size_t limit) : limit_(limit < 1 ? 1 : limit) {}
  RunSlots(const RunSlots&) = delete;
  RunSlots& operator=(const RunSlots&) = delete;

  // A new bound (at least 1), for the runs that start from now on: a raise
  // hands the new slots to waiters at once; runs beyond a lowered bound
  // finish as they are.
  void setLimit(size_t limit);
  size_t limit() const { return limit_; }
  size_t inUse() const { return used_; }
  size_t waiting() const { return queue_.size(); }

  // A slot held; given back when destroyed. Empty: no slot.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Slot& operator=(Slot&& o) noexcept;
    ~Slot() { reset(); }
    explicit operator bool() const { return s_ != nullptr; }
    void reset();

   private:
    friend class RunSlots;
    explicit Slot(RunSlots* s) : s_(s) {}
    RunSlots* s_ = nullptr;
  };

  // A free slot, unless every slot is in use or others wait already (they
  // come first): then an empty one.
  Slot tryTake();

  // A place in the queue for as long as it lives. When a slot comes free
  // and this place is first, it is granted the slot and `wake` is
  // cancelled. A place that goes before taking its granted slot passes the
  // slot on to the next in line.
  class Place {
   public:
    Place(RunSlots& s, Wakeup& wake);
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    bool granted() const { return granted_; }
    // The granted slot, once; empty when none was granted.
    Slot take();

   private:
    friend class RunSlots;
    RunSlots& s_;
    Wakeup& wake_;
    std::list<Place*>::iterator it_;
    bool queued_ = true;
    bool granted_ = false;
  };

 private:
  void release();
  void grantWhileFree();

  size_t limit_;
  size_t used_ = 0;  // slots held or granted
  std::list<Place*> queue_;
};

}  // namespace ostrell::exec
