/*
 * Counts slots and hands free ones to queued places in order. A slot counts in used_ from its
 * grant on, held by a Place or a Slot, and its holder gives it back once.
 */
#include "schedule/run_slots.h"

namespace ostrell::exec {

RunSlots::Slot& RunSlots::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    reset();
    s_ = std::exchange(o.s_, nullptr);
  }
  return *this;
}

void RunSlots::Slot::reset() {
  // s_ is cleared first, so a second reset() releases nothing.
  if (auto* s = std::exchange(s_, nullptr)) s->release();
}

void RunSlots::setLimit(size_t limit) {
  limit_ = limit < 1 ? 1 : limit;
  grantWhileFree();
}

RunSlots::Slot RunSlots::tryTake() {
  if (!queue_.empty() || used_ >= limit_) return Slot();
  ++used_;
  return Slot(this);
}

void RunSlots::release() {
  --used_;
  grantWhileFree();
}

void RunSlots::grantWhileFree() {
  while (!queue_.empty() && used_ < limit_) {
    Place* p = queue_.front();
    queue_.pop_front();
    p->queued_ = false;
    p->granted_ = true;
    ++used_;
    p->wake_.notify();
  }
}

RunSlots::Place::Place(RunSlots& s, Wakeup& wake) : s_(s), wake_(wake), it_(s.queue_.insert(s.queue_.end(), this)) {}

RunSlots::Place::~Place() {
  if (queued_) s_.queue_.erase(it_);
  if (granted_) s_.release();
}

RunSlots::Slot RunSlots::Place::take() {
  if (!granted_) return Slot();
  // Cleared so that the destructor leaves the release to the Slot.
  granted_ = false;
  return Slot(&s_);
}

}  // namespace ostrell::exec
