/*
 * Feeds YAML check definitions to parseYAML and checks three outcomes: a record, a success that
 * holds a null pointer, and an error whose text names the place. Ordinary documents and field
 * errors go through the runTable helper, while documents too large for a literal are built in code
 * and looped over locally. Much of the weight lies on the limit of 64 nesting levels, tested from
 * both sides: real nesting beyond it must fail, and text that only looks like nesting must load
 * unchanged.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "check_describe.h"
#include "config/readers.h"

namespace ostrell::config {
namespace {

using testing::Case;
using ::testing::HasSubstr;
using testing::runTable;

// Success here does not mean there is a record: the result has a value, and that value is a null
// pointer. A caller has to test both before reading a field. The input "---\n" belongs here
// because it opens a document with nothing in it, which is null, whereas the empty text in the
// table below has no document and gives an empty record.
TEST(ReadYAML, NullScalarGivesNoCheck) {
  for (const char* doc : {"null", "~", "---\n", "--- ~\n"}) {
    auto got = parseYAML(doc);
    ASSERT_TRUE(got.has_value()) << doc << ": " << got.error().text();
    EXPECT_EQ(got->get(), nullptr) << doc;
  }
}

TEST(ReadYAML, Table) {
  // Absent, null and empty are kept apart. A null duration leaves the field absent, but '' is an
  // error; a null list entry keeps its slot, so three arguments with "~" in the middle still count
  // as 3; [] gives a list of size 0, not an absent one. Keys match by exact case, so "check name"
  // does not touch "Check Name". Errors point at the value, not the key: in "Run Delay Period: 90"
  // the key, colon and space fill 18 columns, so the place is column 19. Nested fields are named
  // by path, with list indexes from 0, as in Arguments[1].type.
  static const Case cases[] = {
      // No document at all: an empty record, which validation rejects later.
      {"", true, "Name=\"\" HostOverride=<absent> CheckType=\"\"\nNsca: <absent>"},
      {"# only a comment\n", true, "Name=\"\""},
      {"Check Name: a\ncheck name: b\nOther: [1, 2]\n", true, "Name=\"a\""},
      {"Check Name: 5\n", true, "Name=\"5\""},
      {"Check Name: ~\nHost Override: ''\n", true, "Name=\"\" HostOverride=\"\""},
      {"Host Override: null\n", true, "HostOverride=<absent>"},
      {"Disabled: yes\nAdd Runtime Environment: true\nUser: ''\nWorking Directory: /tmp\n", true,
       "Disabled=true User=\"\" AddEnv=true WorkingDir=\"/tmp\""},
      {"Run Delay Period: 1m30s\n", true, "Delay=90000000000ns"},
      {"Run Delay Period:\n", true, "Delay: <absent>"},
      {"Run Timeout: 2m\n", true, "Timeout=120000000000ns"},
      {"NSCA-NG Configuration:\n  Max Command Size: 4096\n", true, "MaxCommandSize=4096"},
      {"Arguments:\n  - {type: short, flag: v, value: null}\n  - ~\n  - {type: positional, value: ''}\n", true,
       "Arguments(3):\n  Switch=\"v\" Type=\"short\" Value=<absent> NoValueQuoting=false Separator=<absent>\n"
       "  <absent>\n  Switch=\"\" Type=\"positional\" Value=\"\""},
      {"Arguments:\n  - type: long\n    flag: x\n    value: ' 1 '\n    no_val_quotes: true\n    sep: ''\n", true,
       "Value=\" 1 \" NoValueQuoting=true Separator=\"\""},
      {"Arguments: []\n", true, "Arguments(0):"},
      {"Runtime Environment: []\n", true, "Environ(0):"},
      {"Runtime Environment:\n  - {key: A, val: b}\n  - null\n", true, "Environ(2):\n  \"A\"=\"b\"\n  <absent>"},
      {"NSCA-NG Configuration: {}\n", true, "Nsca: Server=\"\" Port=0 AuthID=<absent> PSK=\"\""},
      {"NSCA-NG Configuration:\n  Server: s\n  Port: 65535\n  Authentication ID: ''\n  Pre-Shared Key: k\n", true,
       "Nsca: Server=\"s\" Port=65535 AuthID=\"\" PSK=\"k\""},
      {"Acceptable Return Codes: [0, -1, 9223372036854775807, -9223372036854775808]\n", true,
       "AcceptableReturns: 0 -1 9223372036854775807 -9223372036854775808"},
      {"Acceptable Return Codes: []\n", true, "AcceptableReturns:\n"},
      // Failures: line, column, key and value.
      {"Check Name: [a\n", false, "yaml: line 2, column 1: "},
      {"a: b: c\n", false, "yaml: line 1, column 5: illegal map value"},
      {"- a\n- b\n", false, "yaml: line 1, column 1: a check definition must be a mapping, got a sequence"},
      {"plain text\n", false, "a check definition must be a mapping, got a scalar"},
      {"Run Delay Period: 90\n", false,
       R"(yaml: line 1, column 19: field "Run Delay Period": time: missing unit in duration "90")"},
      {"Run Delay Period: ''\n", false, R"(field "Run Delay Period": time: invalid duration "")"},
      {"Run Timeout: 30\n", false, R"(field "Run Timeout": time: missing unit in duration "30")"},
      {"NSCA-NG Configuration:\n  Max Command Size: big\n", false,
       R"(field "NSCA-NG Configuration.Max Command Size": "big" is not an integer in the 64-bit range)"},
      {"Check Name: [a]\n", false, R"(yaml: line 1, column 13: field "Check Name": expected a text, got a sequence)"},
      {"Disabled: maybe\n", false, R"(field "Disabled": "maybe" is not a boolean)"},
      {"NSCA-NG Configuration:\n  Port: 70000\n", false,
       R"(yaml: line 2, column 9: field "NSCA-NG Configuration.Port": port 70000 is outside 0 to 65535)"},
      {"NSCA-NG Configuration: {Port: -1}\n", false, "port -1 is outside 0 to 65535"},
      {"NSCA-NG Configuration: {Port: 1.5}\n", false, R"("1.5" is not an integer in the 64-bit range)"},
      {"NSCA-NG Configuration: text\n", false, R"(field "NSCA-NG Configuration": expected a mapping, got a scalar)"},
      {"Arguments: {}\n", false, R"(field "Arguments": expected a sequence, got a mapping)"},
      {"Arguments: [5]\n", false, R"(field "Arguments[0]": expected a mapping, got a scalar)"},
      {"Arguments: [{}, {type: [x]}]\n", false, R"(field "Arguments[1].type": expected a text, got a sequence)"},
      {"Acceptable Return Codes: [9223372036854775808]\n", false,
       R"(field "Acceptable Return Codes[0]": "9223372036854775808" is not an integer in the 64-bit range)"},
  };
  runTable("yaml", parseYAML, cases);
}

// `levels` real levels of nesting: a mapping of mappings, the innermost
// holding a scalar.
std::string nestedMappings(int levels) {
  std::string s;
  // Key number i + 1 stands on line i + 1 behind i spaces, so its line, column and depth are the
  // same number. For two levels the result is "k:", " k:" and "  v" on three lines.
  for (int i = 0; i < levels; ++i) s += std::string(static_cast<size_t>(i), ' ') + "k:\n";
  // The scalar is indented one step further than the last key, which makes it that key's value and
  // adds no level of its own.
  return s + std::string(static_cast<size_t>(levels), ' ') + "v\n";
}

TEST(ReadYAML, BadInputIsAnErrorNotACrash) {
  // The expected place is where level 65 opens. With brackets alone that is the 65th bracket, in
  // column 65. In "a:\n  - [[[" the mapping and the block sequence already use two levels, so the
  // 63rd bracket is one too many; the brackets start in column 5, which puts it in column 67.
  static const struct {
    std::string doc;
    const char* err;
  } cases[] = {
      {std::string(100000, '['), "yaml: line 1, column 65: nesting deeper than 64 levels"},
      // Not YAML at all to libyaml; yaml-cpp refuses it by itself.
      {"a:\n" + std::string(100000, '{'), "yaml: line 2, column 1: "},
      {"a:\n  - " + std::string(100000, '['), "yaml: line 2, column 67: nesting deeper than 64 levels"},
      {[] {
         std::string s;
         // Each dash opens a sequence and takes two columns, so the 65th stands in column 2 * 64 +
         // 1 = 129.
         for (int i = 0; i < 50000; ++i) s += "- ";
         return s + "x\n";
       }(),
       "yaml: line 1, column 129: nesting deeper than 64 levels"},
      {[] {
         std::string s;
         for (int i = 0; i < 1000; ++i) s += std::string(static_cast<size_t>(i), ' ') + "k:\n";
         return s;
       }(),
       "yaml: line 65, column 65: nesting deeper than 64 levels"},
      // One level past the limit, named by its line.
      {nestedMappings(65), "yaml: line 65, column 65: nesting deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    auto got = parseYAML(c.doc);
    ASSERT_FALSE(got.has_value());
    // A substring match, because one row gives only the place and leaves the wording after it
    // open.
    EXPECT_THAT(got.error().text(), HasSubstr(c.err));
  }
  // Brackets in quoted text are not nesting.
  auto ok = parseYAML("Check Name: \"" + std::string(1000, '[') + "\"\n");
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  // The thousand brackets must also arrive complete: loading without an error is not enough.
  EXPECT_EQ((*ok)->Name, std::string(1000, '['));

  // Nesting up to the limit still parses (and is ignored).
  auto nested = parseYAML("Other: " + std::string(63, '[') + std::string(63, ']') + "\nCheck Name: n\n");
  // The outer mapping is one level and the 63 sequences make it 64, exactly the limit.
  ASSERT_TRUE(nested.has_value()) << nested.error().text();
  // Together with the row for nestedMappings(65) this fixes the boundary: 64 passes, 65 fails.
  auto deepest = parseYAML(nestedMappings(64));
  ASSERT_TRUE(deepest.has_value()) << deepest.error().text();

  std::string garbage;
  for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 7919) & 0xff);
  EXPECT_FALSE(parseYAML(garbage).has_value());
  // An alias to its own anchor must not send the reader round in circles.
  auto cyclic = parseYAML("Arguments: &a [*a]\n");
  // The anchored sequence is its own only element, so following the alias leads back to the start
  // without end. Any error will do.
  EXPECT_FALSE(cyclic.has_value());
}

// Text inside scalars is never nesting, whatever it looks like.
TEST(ReadYAML, ScalarsOfAnyContentLoad) {
  const std::string dashes(210, '-'), brackets(120, '['), braces(120, '{');
  std::string deepIndent;
  // Six spaces are the indentation of the block text and are stripped on loading; the i spaces
  // after them belong to the value. Read as structure, these lines would nest 300 deep.
  for (int i = 0; i < 300; ++i) deepIndent += "      " + std::string(static_cast<size_t>(i), ' ') + "- x:\n";
  static const struct {
    std::string doc;
    // The value after YAML's own rules: "|" keeps the final newline, ">-" drops it, and quoted or
    // plain text has none.
    std::string value;
  } cases[] = {
      {"Arguments:\n  - type: positional\n    value: |\n      " + dashes + "\n", dashes + "\n"},
      {"Arguments:\n  - type: positional\n    value: |\n      " + brackets + "\n", brackets + "\n"},
      {"Arguments:\n  - type: positional\n    value: >-\n      " + braces + "\n", braces},
      {"Arguments:\n  - type: positional\n    value: |\n" + deepIndent,
       [&] {
         std::string v;
         for (int i = 0; i < 300; ++i) v += std::string(static_cast<size_t>(i), ' ') + "- x:\n";
         return v;
       }()},
      {"Arguments:\n  - type: positional\n    value: '" + brackets + "'\n", brackets},
      {"Arguments:\n  - type: positional\n    value: " + dashes + "\n", dashes},
  };
  for (const auto& c : cases) {
    auto got = parseYAML(c.doc);
    ASSERT_TRUE(got.has_value()) << c.doc.substr(0, 80) << ": " << got.error().text();
    // Guards the dereferences below: the list may be absent, and a null entry would be an empty
    // pointer.
    ASSERT_TRUE((*got)->Arguments && (*got)->Arguments->size() == 1 && (*got)->Arguments->at(0));
    EXPECT_EQ((*got)->Arguments->at(0)->Value, c.value) << c.doc.substr(0, 80);
  }
}

// No expectation can report a hang. If the reader stops ending on this input, the test simply does
// not finish, so only a time limit from outside would show it.
TEST(ReadYAML, BrokenDocumentFoundByFuzzingEnds) {
  // yaml-cpp's LoadAll never finished on this input.
  const std::string doc(
      "\012,heck Name: disk /\012Host Override: web1\012Check Type: servi\017cret\012Executable: "
      "/usr/lib/nagios/plugins/check_disk\012Disabled: false\012A\012Check Namerguments:\012  - type: disk /\012Host "
      "Override: w: short\012  ",
      191);
  auto got = parseYAML(doc);
  (void)got;  // either outcome will do; returning at all is the point
}

}  // namespace
}  // namespace ostrell::config
