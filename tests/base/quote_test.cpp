#include "base/quote.h"

#include <gtest/gtest.h>

#include <vector>

namespace ostrell {
namespace {

TEST(QuoteText, EscapesWhatWouldHideOrGarbleText) {
  static const struct {
    std::string_view in, want;
  } cases[] = {
      {"q\"\\\n\t\x01\x7f", R"("q\"\\\n\t\x01\x7f")"},
      {"gr\xc3\xbc\xc3\x9f", "\"gr\xc3\xbc\xc3\x9f\""},
      {"\xff", R"("\xff")"},
      {"\xc2\x85", R"("\u0085")"},
      {"a\u200bb", R"("a\u200bb")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate is no character
      {"\xe2\x82", R"("\xe2\x82")"},          // cut off
  };
  for (const auto& c : cases) EXPECT_EQ(quoteText(c.in), c.want) << c.in;
}

// What a terminal acts on is escaped in text bound for one; the rest, and
// text without such bytes, passes unchanged.
TEST(EscapeControls, EscapesWhatATerminalActsOn) {
  using K = KeepControls;
  static const struct {
    std::string_view in;
    K keep;
    std::string_view want;
  } cases[] = {
      {"OK - all fine | a=1;2;3", K::None, "OK - all fine | a=1;2;3"},
      {"gr\xc3\xbc\xc3\x9f \\ \"q\" \xe2\x80\xa6", K::None, "gr\xc3\xbc\xc3\x9f \\ \"q\" \xe2\x80\xa6"},
      {"\x1b]0;title\x07\x1b[2J", K::None, R"(\x1b]0;title\a\x1b[2J)"},
      {"OK\xc2\x9b"
       "2J",
       K::None, R"(OK\u009b2J)"},  // CSI of UTF-8
      {"\xc2\x9d"
       "0;t\xc2\x9c",
       K::None, R"(\u009d0;t\u009c)"},  // OSC ... ST
      {"a\x9b"
       "2J",
       K::None, R"(a\x9b2J)"},  // a lone byte, CSI to an 8-bit terminal
      {"del\x7f", K::None, R"(del\x7f)"},
      {"a\tb\nc\rd", K::None, R"(a\tb\nc\rd)"},
      {"a\tb\nc\rd", K::Tab, "a\tb\\nc\\rd"},
      {"a\tb\nc\rd", K::TabAndLineFeed, "a\tb\nc\\rd"},
      {"\xc2\xa0\xc2\x85", K::TabAndLineFeed, "\xc2\xa0\\u0085"},  // NBSP stays, NEL goes
  };
  for (const auto& c : cases) EXPECT_EQ(escapeControls(c.in, c.keep), c.want) << c.in;
}

// A cut between units never leaves half an escape.
TEST(EscapeControls, UnitsAreWholeEscapesOrCharacters) {
  const std::string s = "\\x1b\\u009bx\xc3\xbc\\n\\q\\x1";
  std::vector<size_t> widths;
  for (size_t i = 0; i < s.size(); i += escapedUnitWidth(s, i)) widths.push_back(escapedUnitWidth(s, i));
  EXPECT_EQ(widths, (std::vector<size_t>{4, 6, 1, 2, 2, 1, 1, 1, 1, 1}));
}

// Several lines as one line: joined, controls blanked, cut between
// characters past the bound.
TEST(FlattenLine, JoinsBlanksAndCutsBetweenCharacters) {
  static const struct {
    std::string_view in;
    size_t max;
    std::string_view asBlank, want;
  } cases[] = {
      {"a\nb\tc\x7f|d", 100, "", "a; b c |d"},
      {"a\nb\tc\x7f|d", 100, "|", "a; b c  d"},
      {"abcdef", 3, "", "abc..."},
      {"ab\xc3\xa9\xc3\xa9", 3, "", "ab\xc3\xa9..."},  // never inside a character
      {"abc", 3, "", "abc"},
      {"", 3, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(flattenLine(c.in, c.max, c.asBlank), c.want) << c.in;
}

}  // namespace
}  // namespace ostrell
