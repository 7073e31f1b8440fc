// The lane picker on its own: a key's lines stay on their lane, a free kept
// lane comes before a busy one, and a line that would wait behind
// `overflowAt` lines goes on a burst lane.
#include "deliver/lane_picker.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

namespace ostrell::deliver {
namespace {

TEST(LanePicker, KeysStayOnTheirLaneAndABurstOverflows) {
  asio::io_context io;
  Settings s;
  s.sessions = 2;
  s.overflowAt = 2;
  s.overflowByCount = true;
  LanePicker picker(io.get_executor(), s);
  ASSERT_EQ(picker.lanes().size(), 2u);
  Lane* kept0 = picker.lanes()[0].get();
  Lane* kept1 = picker.lanes()[1].get();
  // What the session loop does with a picked lane: it runs, and the line waits there.
  auto take = [&](Lane* lane, const std::string& key) {
    lane->running = true;
    lane->queue.push_back(std::make_shared<Waiting>(io.get_executor(), "line", key));
  };

  struct Step {
    const char* key;
    size_t lane;  // index into lanes(); 99: none (a session of the line's own)
  } steps[] = {
      {"a", 0},  // the first kept lane that does not run
      {"a", 0},  // bound to its earlier line's lane
      {"b", 1},  // the other kept lane, not running yet
      {"c", 1},  // the least loaded kept lane (one line against two)
      {"d", 2},  // both kept lanes hold two lines: a burst lane
      {"e", 2},  // the burst lane holds one: it takes the next too
      {"f", 3},  // it holds two now: a further burst lane
  };
  for (const auto& st : steps) {
    Lane* got = picker.pick(st.key);
    ASSERT_NE(got, nullptr) << st.key;
    size_t at = 0;
    while (at < picker.lanes().size() && picker.lanes()[at].get() != got) ++at;
    EXPECT_EQ(at, st.lane) << st.key;
    take(got, st.key);
  }

  // Answered lines free their key: "a" no longer sticks to the first lane.
  kept0->queue.clear();
  kept1->queue.clear();
  kept0->queue.push_back(std::make_shared<Waiting>(io.get_executor(), "line", "x"));
  picker.answered("a");
  EXPECT_EQ(picker.pick("a"), kept0);  // still bound: one of its two lines waits for an answer
  picker.answered("a");
  picker.answered("a");
  EXPECT_EQ(picker.pick("a"), kept1);  // free: the least loaded kept lane
}

TEST(LanePicker, LeastKeepsTheLeastOfRecentTimes) {
  using Ms = Least::Ms;
  Least l;
  EXPECT_FALSE(l.value());
  l.note(Ms(8));
  l.note(Ms(5));
  l.note(Ms(9));
  ASSERT_TRUE(l.value());
  EXPECT_EQ(*l.value(), Ms(5));
  // After 32 times the least of them stands while the next ones gather.
  for (int i = 3; i < 32; ++i) l.note(Ms(7));
  l.note(Ms(20));
  EXPECT_EQ(*l.value(), Ms(5));
}

}  // namespace
}  // namespace ostrell::deliver
