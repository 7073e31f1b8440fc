#include "base/quote.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ostrell
