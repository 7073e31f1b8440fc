#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrell::utf8 {
namespace {

// A cut never splits a character: "é" is two bytes, "€" three.
TEST(Utf8, ExcerptCutsBetweenCharacters) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc..."},
      {"a\xC3\xA9z", 2, "a..."},
      {"a\xC3\xA9z", 3, "a\xC3\xA9..."},
      {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC..."},
      {"a\xFF\xFFz", 2, "a\xFF..."},  // an invalid byte is a character of its own
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(excerpt(c.in, c.max), c.want) << c.in << " " << c.max;
}

}  // namespace
}  // namespace ostrell::utf8
