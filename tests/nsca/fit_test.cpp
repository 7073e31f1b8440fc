// Result lines cut to the server's command size.
#include <gtest/gtest.h>

#include "nsca/client.h"
#include "nsca/text.h"

namespace ostrell::nsca {
namespace {

// Each row gives already escaped text and a byte budget. The result is the length of the longest
// prefix within the budget that splits neither a UTF-8 character nor a backslash escape: "a" plus
// a two-byte character at budget 2 gives 1. A backslash before a byte that forms no escape counts
// alone, so a cut right after it is allowed.
TEST(FitCleaned, CutsOnlyBetweenWholeCharactersAndEscapes) {
  static const struct {
    const char* name;
    std::string cleaned;
    size_t budget;
    size_t want;
  } cases[] = {
      {"fits", "abc", 3, 3},
      {"ascii", "abcdef", 4, 4},
      {"nothing", "abc", 0, 0},
      {"inside a two-byte character", "a\xC3\xA9", 2, 1},
      {"after a two-byte character", "a\xC3\xA9z", 3, 3},
      {"inside a three-byte character", "ab\xE2\x82\xAC", 4, 2},
      {"inside a four-byte character", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 7, 4},
      {"between backslash and n", "ab\\n", 3, 2},
      {"after a whole escape", "ab\\ncd", 4, 4},
      {"between backslash and t", "\\t\\t", 3, 2},
      {"backslash before a multi-byte character", "a\\\xC3\xA9", 2, 2},
      {"doubled backslash kept whole", "a\\\\b", 2, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(fitCleaned(c.cleaned, c.budget), c.want) << c.name;
}

TEST(ResultLineFit, WholeLineStaysWithinTheLimit) {
  const std::string head = "[1700000000] PROCESS_SERVICE_CHECK_RESULT;node-a1;svc;2;";
  static const struct {
    const char* name;
    std::string output;
    size_t limit;
    // Counted in bytes after escaping: four newlines make "abcd\n\n\n\nz" 13 bytes long, a budget
    // of 7 would split the second escape, so 6 stay and 7 are dropped.
    size_t wantDropped;
    std::string wantTail;  // how the kept output ends
  } cases[] = {
      {"fits exactly", std::string(10, 'x'), head.size() + 10 + 1, 0, "xx"},
      {"one byte over", std::string(11, 'x'), head.size() + 10 + 1, 1, "xx"},
      {"escapes not split", "abcd\n\n\n\nz", head.size() + 7 + 1, 7, "bcd\\n"},
      {"multi-byte not split", "abcd\xC3\xA9\xC3\xA9", head.size() + 5 + 1, 4, "abcd"},
      {"no room for output", "abc", 10, 3, ";2;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit covers the head, the output and the closing newline, hence the + 1 in the rows.
    ResultLine l = svcResultLine(1700000000, "node-a1", "svc", 2, c.output, c.limit);
    EXPECT_EQ(l.dropped, c.wantDropped);
    ASSERT_TRUE(l.text.ends_with("\n"));
    EXPECT_TRUE(l.text.starts_with(head));
    EXPECT_TRUE(l.text.substr(0, l.text.size() - 1).ends_with(c.wantTail)) << l.text;
    // The head is never cut, so with a limit of 10 the line is longer than the limit.
    if (c.limit >= head.size() + 1) {
      EXPECT_LE(l.text.size(), c.limit);
    }
  }
  // Under the limit the line is whole, byte for byte.
  ResultLine whole = hostResultLine(5, "gw", 2, "PING\tok\n", kDefaultMaxCommandSize);
  // The tab is escaped, while the output's own trailing newline goes without counting as dropped.
  EXPECT_EQ(whole.text, "[5] PROCESS_HOST_CHECK_RESULT;gw;2;PING\\tok\n");
  EXPECT_EQ(whole.dropped, 0u);
}

}  // namespace
}  // namespace ostrell::nsca
