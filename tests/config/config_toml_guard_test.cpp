// The guard in front of toml++: characters outside the ASCII range load in
// strings of every kind and in comments, and are refused with their place
// wherever toml++ would test them for white space (outside strings and
// comments, after a backslash, in a bare value it reads ahead through).

#include "config/config_toml_guard.h"

#include <gtest/gtest.h>

#include <string>

#include "config/config.h"

namespace ostrell::config {
namespace {

Result<> decode(const std::string& text) {
  Config c;
  EXPECT_TRUE(decodeConfig(c, dfltConfBytes(), "defaults"));
  return decodeConfig(c, text, "/etc/x.conf");
}

std::string nested(int levels, const std::string& inner) {
  return "a = " + std::string(levels, '[') + inner + std::string(levels, ']') + "\n";
}

constexpr const char* kOutside = "characters outside the ASCII range belong in strings and comments only";
constexpr const char* kBackslash =
    "a character outside the ASCII range may not follow a backslash or a line-ending backslash";

TEST(TomlGuard, ValidTomlLoads) {
  const std::string cases[] = {
      // The four kinds of string.
      "b = \"\xc3\xa9\\\"\xef\xb5\xbf\\u00e9\\\\\"\nl = '\xef\xb5\xbf\\'\n"
      "m = \"\"\"\n\xc3\xa9\n\"\xef\xb5\xbf\"\"\"\"\"\nn = '''\xc3\xa9\n'''''\n",
      "a = \"\"\"x \\\n   y \xc3\xa9\"\"\"\nb = \"\"\"\\\\\n\xc3\xa9\"\"\"\nc = \"\"\"\xc3\xa9\\\"\"\" \\\"\"\"\"\n"
      "d = \"\"\"a\n\xc3\xa9\\\n \"\"\"\n",
      "\"\" = ''\nk = \"\"\ne = '' # \xc3\xa9\nf = \"\"\"\"\"\"\ng = ''''''\n",
      // Comments.
      "# \xc3\xa9 \xef\xb5\xbf\na = 1 # \xc2\xa0 \xc3\xa9\n[t] # \xef\xbd\x94\n  # \xe3\x80\x80\n",
      // Dotted and quoted keys, table headers.
      "\"\xc3\xa9\".'\xef\xb5\xbf' . b = 1\nx . \"y \xc3\xa9\"=2\n",
      "[ a . \"\xc3\xa9\" ]\nk = 1\n[[ '\xc3\xa7' ]]\n[[ '\xc3\xa7' ]]\n[\"\xe2\x82\xac\".b-c_1]\n",
      // Arrays and inline tables spanning lines.
      "a = [\n  \"\xc3\xa9\", # \xc3\xa9\n  '\xef\xb5\xbf',\n\n"
      "  [ \"\"\"x\n\xc3\xa9\"\"\" ],\n  { k = \"\xc3\xa9\" },\n]\n"
      "b = [ ]\nc = [1,2]# \xc3\xa9\n",
      "t = { a = [\n1, # \xc3\xa9\n2], b.c = \"\xc3\xa9\", 'd' = { e = '\xef\xb5\xbf' }, f = '''x\n\xc3\xa9''' }\n"
      "u = {}\nv = { }\n",
      // Bare values, a date and a time parted by a space among them.
      "d = 1979-05-27 07:32:00Z # \xc3\xa9\ne = 1979-05-27 # \xc3\xa9\n"
      "f = [1979-05-27 07:32:00.5+01:00, 07:32:00, 1979-05-27T00:00:00,1979-05-27 ]\n"
      "g = [+inf, -nan, 0x1F, 0o7, 0b1, 1_000, 1e+5, -0.5, true, false] # \xc3\xa9\n",
      // Line ends, a byte order mark, no line end at the end.
      "a = \"\xc3\xa9\"\r\n# \xc3\xa9\r\nb = 1\r\n\r\n[t]\r\n",
      "\xef\xbb\xbf# \xc3\xa9\n[NSCA]\nPSK = \"\xc3\xa9\"",
      // As deep as toml++ goes.
      nested(255, "\"\xc3\xa9\""),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    auto stop = findTomlTextStop(text);
    EXPECT_FALSE(stop) << stop->line << ":" << stop->column << ": " << stop->what;
    auto decoded = decode(text);
    EXPECT_TRUE(decoded) << decoded.error().text();
  }
}

TEST(TomlGuard, RefusedWithItsPlace) {
  const struct {
    std::string text;
    const char* where;
    const char* says;
  } cases[] = {
      {"ConfDir \xc3\xa9\n", "1:9", kOutside},
      {"a = [1, \xef\xb5\xbf]\n", "1:9", kOutside},
      {"# \xc3\xa9\n[NSCA]\nPSK = \"\xc3\xa9\" \xe3\x80\x80\n", "3:11", kOutside},
      {"a = '''x'''\xc2\xa0\n", "1:12", kOutside},
      {"a = \"\"\"q\"\"\"\"\" \xc2\xa0\n", "1:15", kOutside},
      {"a = 1979-05-27 \xc3\xa9\n", "1:16", kOutside},
      {"a.\xc3\xa9 = 1\n", "1:3", kOutside},
      {"[a]\xc3\xa9\n", "1:4", kOutside},
      // toml++ reads a bare value ahead up to the next white space, through
      // quotes and equals signs.
      {"Port = 5xamp=\"he\xef\xbb\x9f\"\n", "1:13", "expected a comment or the end of the line, found '='"},
      {"a = 27 \"\xc4\xbb\"\n", "1:8", "expected a comment or the end of the line, found '\"'"},
      {"a = \"x\" \"\xc4\xbb\"\n", "1:9", "expected a comment or the end of the line, found '\"'"},
      {"a = tru\"\xc3\xa9\"\n", "1:8", "expected a comment or the end of the line, found '\"'"},
      {"a = [1 2, \"\xc3\xa9\"]\n", "1:8", "expected ',' or ']' after the element, found '2'"},
      // toml++ tests what follows a backslash for white space, too.
      {"a = \"\"\"x \\\n    \xc3\xa9\"\"\"\n", "2:5", kBackslash},
      {"a = \"\"\" fi\n#c\\\xef\xaf\xafuN\"\"\"\n", "2:4", kBackslash},
      {"a = \"x\\\xc3\xa9\"\n", "1:8", kBackslash},
      // Other mistakes with such a character after them.
      {"a = {b = 1,} # \xc3\xa9\n", "1:12", "expected a key, found '}'"},
      {"a = {b = 1,\n c = \"\xc3\xa9\"}\n", "1:12", "expected a key, found the end of the line"},
      {"\"\"\"k\"\"\" = \"\xc3\xa9\"\n", "1:1", "a key may not be a multi-line string"},
      {"a = \"abc\nb = \"\xc3\xa9\"\n", "1:9", "the string is not closed on its line"},
      {"[[a] ]\n# \xc3\xa9\n", "1:5", "expected ']]' after the table name, found ' '"},
      {"a =\nb = \"\xc3\xa9\"\n", "1:4", "expected a value, found the end of the line"},
      {nested(256, "\"\xc3\xa9\""), "1:261", "arrays and inline tables are nested more than 256 deep"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto decoded = decode(tc.text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().text(), std::string("/etc/x.conf:") + tc.where + ": " + tc.says);
  }
}

// With nothing outside the ASCII range after the mistake, toml++ cannot go
// wrong on it and reports it in its own words.
TEST(TomlGuard, MistakesBeforeOnlyAsciiAreLeftToToml) {
  const std::string cases[] = {
      "a = = 1\n",            //
      "# \xc3\xa9\n[NSCA\n",  //
      "a = {b = 1,}\n",       //
      "x = \"abc\n",          //
      "a = [1 2]\n",          //
      nested(256, "1"),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(findTomlTextStop(text));
    EXPECT_TRUE(checkTomlText(text, "/etc/x.conf"));
    auto decoded = decode(text);
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(decoded.error().text().starts_with("/etc/x.conf:")) << decoded.error().text();
  }
}

}  // namespace
}  // namespace ostrell::config
