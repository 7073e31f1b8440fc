#include "schedule/run_slots.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <csignal>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "schedule/generation.h"

namespace ostrell::exec {
namespace {

using namespace std::chrono_literals;

// A runner's wait for a slot: in the queue on `wake` until a slot is
// granted or `gen` ends (then the slot is empty, also when one was granted
// at the same moment). `wake` is the runner's timer that `gen` wakes.
asio::awaitable<RunSlots::Slot> waitForSlot(RunSlots& slots, Wakeup& wake, const Generation& gen) {
  RunSlots::Place place(slots, wake);
  while (!place.granted() && gen.endedBy() == 0) co_await wake.wait();
  if (gen.endedBy() != 0) co_return RunSlots::Slot();
  co_return place.take();
}

// Queue places driven by hand: each has the timer a runner would wait on.
struct Waiting {
  explicit Waiting(asio::io_context& io, RunSlots& s)
      : wake(io.get_executor()), place(std::make_unique<RunSlots::Place>(s, wake)) {}
  Wakeup wake;
  std::unique_ptr<RunSlots::Place> place;
  RunSlots::Slot slot;
};

TEST(RunSlots, FreeSlotsGoAtOnceThenWaitersAreServedInArrivalOrder) {
  // Each step frees one slot in its own way; the next waiter in arrival
  // order gets it, and nobody else.
  static const struct {
    const char* how;
  } steps[] = {{"slot destroyed"}, {"slot reset"}, {"slot moved over"}, {"granted place dropped"}, {"limit raised"}};
  asio::io_context io;
  RunSlots s(2);
  std::vector<RunSlots::Slot> held;
  held.push_back(s.tryTake());
  held.push_back(s.tryTake());
  ASSERT_TRUE(held[0] && held[1]);
  EXPECT_FALSE(s.tryTake());
  EXPECT_EQ(s.inUse(), 2u);

  std::deque<Waiting> w;
  for (int i = 0; i < 6; ++i) w.emplace_back(io, s);
  EXPECT_EQ(s.waiting(), 6u);

  std::vector<bool> taken(w.size());
  size_t k = 0;
  for (const auto& st : steps) {
    SCOPED_TRACE(st.how);
    std::string how = st.how;
    if (how == "slot destroyed") {
      held.erase(held.begin());
    } else if (how == "slot reset") {
      held[0].reset();
    } else if (how == "slot moved over") {
      held[0] = w[0].place->take();  // w[0]'s slot replaces an empty one...
      held[0] = w[1].place->take();  // ...and is given back when w[1]'s replaces it
      taken[0] = taken[1] = true;
    } else if (how == "granted place dropped") {
      w[2].place.reset();  // granted, never taken: passed on
    } else if (how == "limit raised") {
      s.setLimit(3);
    }
    for (size_t i = 0; i < w.size(); ++i) {
      bool served = !w[i].place || w[i].place->granted() || taken[i];
      EXPECT_EQ(served, i <= k) << "waiter " << i;
    }
    ++k;
  }
  EXPECT_EQ(s.waiting(), 1u);
  EXPECT_EQ(s.inUse(), 3u);
}

TEST(RunSlots, WaitersBehindKeepALateComerOut) {
  asio::io_context io;
  RunSlots s(1);
  auto a = s.tryTake();
  Waiting w(io, s);
  a.reset();
  ASSERT_TRUE(w.place->granted());
  // The slot is promised to the waiter: a fresh try gets nothing.
  EXPECT_FALSE(s.tryTake());
  w.slot = w.place->take();
  EXPECT_TRUE(w.slot);
  EXPECT_FALSE(w.place->take());
  w.slot.reset();
  EXPECT_EQ(s.inUse(), 0u);
  EXPECT_TRUE(s.tryTake());
}

TEST(RunSlots, LoweredLimitLetsRunsFinishAndStartsNoneUntilBelowIt) {
  asio::io_context io;
  RunSlots s(3);
  std::vector<RunSlots::Slot> held;
  for (int i = 0; i < 3; ++i) held.push_back(s.tryTake());
  s.setLimit(1);
  Waiting w(io, s);
  held.pop_back();
  EXPECT_FALSE(w.place->granted());
  held.pop_back();
  EXPECT_FALSE(w.place->granted());
  held.pop_back();
  EXPECT_TRUE(w.place->granted());
  s.setLimit(0);
  EXPECT_EQ(s.limit(), 1u);
}

// A wait on a queue place: woken when granted, given up when the
// generation ends, and its place gone on every way out.
class WaitForSlotTest : public ::testing::Test {
 protected:
  struct Runner {
    Runner(asio::io_context& io, Generation& g) : wake(io.get_executor()), waiter(g, wake) {}
    Wakeup wake;
    Generation::Waiter waiter;
    std::optional<bool> got;  // set when waitForSlot returned
    RunSlots::Slot slot;
  };
  void start(Runner& r) {
    asio::co_spawn(
        io_,
        [this, &r]() -> asio::awaitable<void> {
          r.slot = co_await waitForSlot(slots_, r.wake, gen_);
          r.got = static_cast<bool>(r.slot);
        },
        asio::detached);
  }
  void pump() {
    io_.restart();
    io_.run_for(10ms);
  }
  asio::io_context io_;
  Generation gen_;
  RunSlots slots_{1};
};

TEST_F(WaitForSlotTest, WokenInOrderAsSlotsComeFree) {
  auto first = slots_.tryTake();
  Runner a(io_, gen_), b(io_, gen_);
  start(a);
  start(b);
  pump();
  EXPECT_FALSE(a.got);
  EXPECT_FALSE(b.got);
  first.reset();
  pump();
  ASSERT_TRUE(a.got);
  EXPECT_TRUE(*a.got);
  EXPECT_FALSE(b.got);
  a.slot.reset();
  pump();
  ASSERT_TRUE(b.got);
  EXPECT_TRUE(*b.got);
}

TEST_F(WaitForSlotTest, EndOfTheGenerationGivesUpAndPassesAGrantOn) {
  auto first = slots_.tryTake();
  Runner a(io_, gen_), b(io_, gen_);
  start(a);
  start(b);
  pump();
  // Granted and ended in the same turn of the loop: the slot goes back.
  first.reset();
  gen_.end(SIGHUP);
  pump();
  ASSERT_TRUE(a.got && b.got);
  EXPECT_FALSE(*a.got);
  EXPECT_FALSE(*b.got);
  EXPECT_EQ(slots_.inUse(), 0u);
  EXPECT_EQ(slots_.waiting(), 0u);
}

TEST(WaitForSlot, DestroyedWhileWaitingLeavesTheQueue) {
  RunSlots slots(1);
  auto held = slots.tryTake();
  {
    asio::io_context io;
    Generation gen;
    Wakeup wake(io.get_executor());
    Generation::Waiter waiter(gen, wake);
    asio::co_spawn(io, waitForSlot(slots, wake, gen), asio::detached);
    io.run_for(10ms);
    EXPECT_EQ(slots.waiting(), 1u);
    // The coroutine's frame goes with the context, before the timer.
    io.stop();
  }
  EXPECT_EQ(slots.waiting(), 0u);
  held.reset();
  EXPECT_EQ(slots.inUse(), 0u);
}

}  // namespace
}  // namespace ostrell::exec
