/*
 * Pins down how judgeHealth turns a set of counters into a state number and a line of words
 * followed by data after " | ". The table compares the whole line, so a change in wording, in the
 * order of the problems or in a data key fails here. A second test covers the shortening of a long
 * reload error, and the last one reads the memory and CPU time of the test process itself.
 */
#include "control/health.h"

#include <gtest/gtest.h>

namespace ostrell::control {
namespace {

TEST(Health, StateAndWordsFollowWhatHappened) {
  struct Case {
    HealthCounters c;
    uint8_t state;
    std::string output;
  };
  // Counters a row leaves out keep their defaults, so each row shows what its own values cause. A
  // lost result gives state 2 even beside a reload failure or a queue, and is named first. cut
  // appears in the data but not in the words, and an oldestQueued of 31.6 is printed as 32s.
  const Case cases[] = {
      {{.checks = 3, .runs = 180, .rss = 8 << 20, .cpu = 0.25},
       0,
       "OSTRELL OK - 3 checks, 180 runs, every result delivered | checks=3 runs=180 failed_starts=0 timeouts=0 cut=0 "
       "queued=0 oldest_queued=0s lost=0 rss=8388608B cpu=0.250s"},
      {{.checks = 1, .runs = 1, .failedStarts = 1},
       1,
       "OSTRELL WARNING - 1 run failed to start in 1 run | checks=1 runs=1 failed_starts=1 timeouts=0 cut=0 "
       "queued=0 oldest_queued=0s lost=0 rss=0B cpu=0.000s"},
      // One check that failed three times: runs, not checks.
      {{.checks = 1, .runs = 9, .failedStarts = 3},
       1,
       "OSTRELL WARNING - 3 runs failed to start in 9 runs | checks=1 runs=9 failed_starts=3 timeouts=0 cut=0 "
       "queued=0 oldest_queued=0s lost=0 rss=0B cpu=0.000s"},
      // A failed reload warns until a reload succeeds; its lines become one, and a "|" never starts the data.
      {{.checks = 2, .runs = 4, .reloadFailure = "/etc/ostrell/ostrell.conf:3:1: bad | key\nsecond line"},
       1,
       "OSTRELL WARNING - the last reload failed: /etc/ostrell/ostrell.conf:3:1: bad   key; second line; 2 checks, "
       "4 runs | checks=2 runs=4 failed_starts=0 timeouts=0 cut=0 queued=0 oldest_queued=0s lost=0 rss=0B "
       "cpu=0.000s"},
      {{.checks = 2, .runs = 4, .lost = 1, .reloadFailure = "x"},
       2,
       "OSTRELL CRITICAL - 1 result lost in 4 runs; the last reload failed: x | checks=2 runs=4 failed_starts=0 "
       "timeouts=0 cut=0 queued=0 oldest_queued=0s lost=1 rss=0B cpu=0.000s"},
      {{.checks = 2, .runs = 10, .timeouts = 2, .cut = 1, .queued = 4, .oldestQueued = 31.6},
       1,
       "OSTRELL WARNING - 4 results queued while the server was away, 2 runs timed out in 10 runs | checks=2 runs=10 "
       "failed_starts=0 timeouts=2 cut=1 queued=4 oldest_queued=32s lost=0 rss=0B cpu=0.000s"},
      {{.checks = 2, .runs = 10, .queued = 1, .lost = 1},
       2,
       "OSTRELL CRITICAL - 1 result lost, 1 result queued while the server was away in 10 runs | checks=2 runs=10 "
       "failed_starts=0 timeouts=0 cut=0 queued=1 oldest_queued=0s lost=1 rss=0B cpu=0.000s"},
      // Results Icinga 2 had no service for warn: the site has a check to declare.
      {{.checks = 2, .runs = 10, .lost = 0, .rejected = 3},
       1,
       "OSTRELL WARNING - 3 results rejected: no such service on the core in 10 runs | checks=2 runs=10 "
       "failed_starts=0 timeouts=0 cut=0 queued=0 oldest_queued=0s lost=0 rss=0B cpu=0.000s"},
      // With the checks in cgroups: the processes ended and the limit kills, which warn.
      {{.checks = 2, .runs = 10, .timeouts = 1, .processesEnded = 4, .cgroups = true},
       1,
       "OSTRELL WARNING - 1 run timed out in 10 runs | checks=2 runs=10 failed_starts=0 timeouts=1 cut=0 queued=0 "
       "oldest_queued=0s lost=0 rss=0B cpu=0.000s processes_ended=4 limit_kills=0"},
      {{.checks = 1, .runs = 3, .processesEnded = 1, .limitKills = 2, .cgroups = true},
       1,
       "OSTRELL WARNING - 2 runs killed by their memory limit in 3 runs | checks=1 runs=3 failed_starts=0 timeouts=0 "
       "cut=0 queued=0 oldest_queued=0s lost=0 rss=0B cpu=0.000s processes_ended=1 limit_kills=2"},
  };
  for (const auto& c : cases) {
    const HealthResult h = judgeHealth(c.c);
    // The expected line is printed on a mismatch because it identifies the row; the loop then goes
    // on to the rest.
    EXPECT_EQ(h.state, c.state) << c.output;
    EXPECT_EQ(h.output, c.output);
  }
}

// A long reload error is cut between characters, so the line stays short.
TEST(Health, ALongReloadFailureIsCutBetweenCharacters) {
  // The 299 letters put the first two-byte character at bytes 300 and 301, so a plain cut at 300
  // would split it. The expected text keeps that character whole, 301 bytes in all, then "...";
  // the second one and "tail" are dropped.
  std::string text(299, 'a');
  text += "\xc3\xa9\xc3\xa9tail";
  const HealthResult h = judgeHealth({.reloadFailure = text});
  EXPECT_NE(h.output.find(std::string(299, 'a') + "\xc3\xa9..."), std::string::npos) << h.output;
  EXPECT_EQ(h.output.find("tail"), std::string::npos);
}

TEST(Health, ReadsTheProcessItself) {
  // More than 1 MiB is resident in any such test program, while a count of pages would fall short
  // of this bound.
  EXPECT_GT(residentBytes(), 1u << 20);
  // volatile keeps the compiler from removing the loop, which uses up CPU time so that the reading
  // below is above zero.
  volatile double x = 0;
  for (int i = 0; i < 1000000; ++i) x = x + i;
  EXPECT_GT(cpuSeconds(), 0.0);
}

}  // namespace
}  // namespace ostrell::control
