// The durable queue on its own: order per destination, what a reopen finds,
// the bounds, and the line's time stamp.
#include "deliver/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace ostrell::deliver {
namespace {

// Both destinations share a host and port and differ only in their identity, so the tests also
// show that the identity alone keeps two queues apart.
const Dest a{"127.0.0.1", 5668, "agent-a"};
const Dest b{"127.0.0.1", 5668, "agent-b"};

// The number goes into both the service name and the output, so each line can be told apart by its
// text: line(1000, 0) has the stamp 1000, service s0 and output n=0.
std::string line(int64_t t, int n) { return fmt::format("[{}] PROCESS_SERVICE_CHECK_RESULT;h;s{};0;n={}\n", t, n, n); }

// A directory that can't be opened comes back as an error holding its errno, just as a failure of
// Store::open does, so callers check one result for both.
Result<std::unique_ptr<Store>> openIn(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fail(errnoError("open", dir, errno));
  return Store::open(fd.get(), dir);
}

std::vector<std::string> lines(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const auto& it : items) out.push_back(it.line);
  return out;
}

TEST(Store, KeepsOrderPerDestinationAcrossAReopen) {
  testing::TempDir dir;
  std::string path = dir.sub("spool.db");
  {
    auto s = openIn(dir.path());
    ASSERT_TRUE(s) << s.error().text();
    // Adds alternate between a and b, so the order of one queue can't come from its lines having
    // been stored next to each other.
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE((*s)->add(a, 1000 + i, line(1000 + i, i)));
      ASSERT_TRUE((*s)->add(b, 2000 + i, line(2000 + i, 10 + i)));
    }
    auto first = (*s)->oldest(a, 2);
    ASSERT_TRUE(first);
    EXPECT_EQ(lines(*first), (std::vector<std::string>{line(1000, 0), line(1001, 1)}));
    // Reading the oldest lines leaves them queued; it takes this call with the same items to drop
    // them, which brings a from 5 to 3.
    ASSERT_TRUE((*s)->remove(a, *first));
    EXPECT_EQ((*s)->count(a), 3);
    EXPECT_EQ((*s)->count(b), 5);
  }  // closed as a killed agent leaves it: nothing more written
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto s = openIn(dir.path());
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ((*s)->count(a), 3);
  EXPECT_EQ((*s)->count(b), 5);
  // The oldest time is taken over both destinations: a now starts at 1002 and b at 2000.
  EXPECT_EQ((*s)->oldestMade(), 1002);
  auto rest = (*s)->oldest(a, 100);
  ASSERT_TRUE(rest);
  EXPECT_EQ(lines(*rest), (std::vector<std::string>{line(1002, 2), line(1003, 3), line(1004, 4)}));
  EXPECT_EQ((*rest)[0].made, 1002);
  // The size counts line text alone, newline included, over both queues: three lines left of a and
  // five of b.
  uint64_t bytes = 0;
  for (int i = 2; i < 5; ++i) bytes += line(1000 + i, i).size();
  for (int i = 0; i < 5; ++i) bytes += line(2000 + i, 10 + i).size();
  EXPECT_EQ((*s)->bytes(), bytes);
}

TEST(Store, TrimDropsTheOldestFirst) {
  // Times 1000 to 1009 and numbers 0 to 9 keep their digit count, which lets the bounds below be
  // given as multiples of one line.
  const size_t one = line(1000, 0).size();  // every line below has this size
  static const struct {
    const char* name;
    uint64_t maxBytes;
    // A line made exactly at this time stays: 1003 drops 1000 to 1002. In the last case age takes
    // those three, then size takes five of the seven left, eight in all.
    int64_t minMade;
    int64_t dropped;
    int64_t firstLeft;  // made time of the oldest kept
  } cases[] = {
      {"within both bounds", 100 * one, 0, 0, 1000},
      {"size allows four", 4 * one, 0, 6, 1006},
      {"size allows four and a half", 4 * one + one / 2, 0, 6, 1006},
      {"age drops before 1003", 100 * one, 1003, 3, 1003},
      {"both: age then size", 2 * one, 1003, 8, 1008},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto s = openIn(dir.path());
    ASSERT_TRUE(s);
    // Even lines go to b and odd ones to a, so trimming has to follow age across destinations, not
    // empty one queue first.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE((*s)->add(i % 2 ? a : b, 1000 + i, line(1000 + i, i)));
    auto n = (*s)->trim(c.maxBytes, c.minMade);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, c.dropped);
    EXPECT_EQ((*s)->count(a) + (*s)->count(b), 10 - c.dropped);
    EXPECT_EQ((*s)->oldestMade(), c.firstLeft);
    EXPECT_LE((*s)->bytes(), c.maxBytes);
  }
}

TEST(Store, RefusesAFileThatIsNoDatabase) {
  testing::TempDir dir;
  std::string path = dir.write("spool.db", std::string(8192, 'x'));
  auto s = openIn(dir.path());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find(path), std::string::npos) << s.error().text();
}

// Zero means that no time could be read: empty brackets, no opening bracket, a non-digit inside,
// or no closing bracket.
TEST(Store, LineTime) {
  static const struct {
    std::string_view line;
    int64_t want;
  } cases[] = {
      {"[1700000000] PROCESS_HOST_CHECK_RESULT;h;0;up\n", 1700000000},
      {"[] x\n", 0},
      {"1700000000 x\n", 0},
      {"[17x] x\n", 0},
      {"[42", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(lineTime(c.line), c.want) << c.line;
}

// The check a line reports on, for Replay = "newest": a service's result by
// host and service, a host's by host; anything else is its own.
TEST(Store, CheckKey) {
  // The key leaves out the time and all that follows the check's name, so the first two lines
  // share one despite their different states. A service result cut off before its service falls
  // back to the whole line.
  static const struct {
    std::string_view line;
    std::string_view want;
  } cases[] = {
      {"[1700000000] PROCESS_SERVICE_CHECK_RESULT;h;disk;0;ok\n", "PROCESS_SERVICE_CHECK_RESULT;h;disk;"},
      {"[1700000001] PROCESS_SERVICE_CHECK_RESULT;h;disk;2;full;x\n", "PROCESS_SERVICE_CHECK_RESULT;h;disk;"},
      {"[1700000000] PROCESS_HOST_CHECK_RESULT;h;0;up\n", "PROCESS_HOST_CHECK_RESULT;h;"},
      {"[1700000000] PROCESS_SERVICE_CHECK_RESULT;h\n", "[1700000000] PROCESS_SERVICE_CHECK_RESULT;h\n"},
      {"[1700000000] SCHEDULE_FORCED_SVC_CHECK;h;s;1\n", "[1700000000] SCHEDULE_FORCED_SVC_CHECK;h;s;1\n"},
      {"no time\n", "no time\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(checkKey(c.line), c.want) << c.line;
}

}  // namespace
}  // namespace ostrell::deliver
