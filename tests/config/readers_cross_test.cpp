// The same definition written in each format reads into the same record.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <climits>
#include <optional>

#include "check_describe.h"
#include "config/readers.h"

namespace ostrell::config {
namespace {

// The three texts below must state the same values, so a change to one has to be made in the
// others. They include values a reader could easily lose: blanks around an argument, an
// environment variable set to nothing, a negative return code and a separator.
constexpr const char* kJSON = R"({
  "name": "disk /",
  "host_override": "web1",
  "type": "service",
  "nsca": {"server": "mon.example", "port": 5669, "auth_id": "agent", "psk": "s3cret", "max_command_size": 8192},
  "exe": "/usr/lib/nagios/plugins/check_disk",
  "disabled": false,
  "args": [
    {"type": "short", "flag": "w", "value": "20%"},
    {"type": "long", "flag": "path", "value": "/", "sep": "=", "no_val_quotes": true},
    {"type": "positional", "value": " two words "}
  ],
  "user": "nobody",
  "env": [{"key": "LANG", "val": "C"}, {"key": "EMPTY", "val": ""}],
  "add_env": true,
  "cwd": "/tmp",
  "delay": "1m30s",
  "return_codes_ok": [0, 1, -1],
  "timeout": "45s"
})";

// Simple fields are attributes here, and the values of arguments, variables and return codes are
// element text. Blanks in that text are kept for an argument, so " two words " matches the JSON,
// but are ignored around a number, so " 1 " reads as 1. The empty <kv> must give an empty value,
// not a missing one.
constexpr const char* kXML = R"(<?xml version="1.0" encoding="UTF-8"?>
<check name="disk /" hostOverride="web1" type="service" exe="/usr/lib/nagios/plugins/check_disk"
       disabled="false" user="nobody" addEnv="true" cwd="/tmp" delay="1m30s" timeout="45s">
  <nsca server="mon.example" port="5669" authID="agent" psk="s3cret" maxCommandSize="8192"/>
  <arguments>
    <arg type="short" flag="w">20%</arg>
    <arg type="long" flag="path" sep="=" noValQuotes="true">/</arg>
    <arg type="positional"> two words </arg>
  </arguments>
  <env>
    <kv key="LANG">C</kv>
    <kv key="EMPTY"></kv>
  </env>
  <returnCodes>
    <return>0</return>
    <return> 1 </return>
    <return>-1</return>
  </returnCodes>
</check>
)";

// The quotes around " two words " are needed, as YAML strips blanks around a plain scalar, and an
// unquoted empty `val:` would be null instead of an empty text. The top-level keys are spelt-out
// titles, while those inside a list item are the same as in JSON.
constexpr const char* kYAML = R"(
Check Name: disk /
Host Override: web1
Check Type: service
NSCA-NG Configuration:
  Server: mon.example
  Port: 5669
  Authentication ID: agent
  Pre-Shared Key: s3cret
  Max Command Size: 8192
Executable: /usr/lib/nagios/plugins/check_disk
Disabled: false
Arguments:
  - type: short
    flag: w
    value: 20%
  - type: long
    flag: path
    value: /
    sep: "="
    no_val_quotes: true
  - type: positional
    value: " two words "
User: nobody
Runtime Environment:
  - key: LANG
    val: C
  - key: EMPTY
    val: ""
Add Runtime Environment: true
Working Directory: /tmp
Run Delay Period: 1m30s
Acceptable Return Codes: [0, 1, -1]
Run Timeout: 45s
)";

// The records are compared as text made by describe(), so a field that describe() leaves out would
// not be compared. In `**fromJSON` the first star opens the result and the second follows the
// pointer to the check.
TEST(ReadersAgree, SameDefinitionSameRecord) {
  auto fromJSON = parseCheck(Format::JSON, kJSON);
  auto fromXML = parseCheck(Format::XML, kXML);
  auto fromYAML = parseCheck(Format::YAML, kYAML);
  ASSERT_TRUE(fromJSON.has_value()) << fromJSON.error().text();
  ASSERT_TRUE(fromXML.has_value()) << fromXML.error().text();
  ASSERT_TRUE(fromYAML.has_value()) << fromYAML.error().text();
  // JSON serves as the reference for the other two. Agreement alone would not notice a field that
  // all three readers drop alike, which is why pieces of the text are looked up as well.
  const std::string want = testing::describe(**fromJSON);
  EXPECT_EQ(testing::describe(**fromXML), want);
  EXPECT_EQ(testing::describe(**fromYAML), want);
  // And the record holds what the files say.
  EXPECT_NE(want.find("Arguments(3):"), std::string::npos) << want;
  // 1m30s is 90 seconds, or 90000000000 ns.
  EXPECT_NE(want.find("Delay=90000000000ns"), std::string::npos) << want;
  EXPECT_NE(want.find("AcceptableReturns: 0 1 -1"), std::string::npos) << want;
  EXPECT_NE(want.find("Nsca: Server=\"mon.example\" Port=5669 AuthID=\"agent\" PSK=\"s3cret\" MaxCommandSize=8192"),
            std::string::npos)
      << want;
  EXPECT_NE(want.find("Timeout=45000000000ns"), std::string::npos) << want;
}

// A delay or timeout at and around the 64-bit limit, and the longest wait a
// check may have, in each format: what fits is taken as written, the rest is
// refused at its place with the same words.
TEST(ReadersAgree, DurationsAtTheSixtyFourBitEdge) {
  // 876000 hours is 100 years of 365 days, about 3.15e18 ns, well below the 64-bit limit of about
  // 9.22e18. So there are two kinds of refusal: a duration that fits in 64 bits but exceeds the
  // longest wait gets this text, and one that does not fit is called invalid.
  const std::string tooLong = " is longer than 876000h0m0s (100 years), the longest a check may wait";
  // The last row guards against wrapping: 9223372036854775808 is 2^63, and two of them add up to
  // 2^64, which wraps to 0 in 64 bits. A parser that did not check its sum would return a
  // harmless-looking 5s.
  const struct {
    std::string value;
    std::string msg;  // "" when taken
    int64_t ns;
  } cases[] = {
      {"876000h", "", kMaxCheckWait},
      {"-2562047h47m16.854775808s", "", INT64_MIN},  // taken here; set-up refuses it as not positive
      {"876000h0m0.000000001s", "duration \"876000h0m0.000000001s\"" + tooLong, 0},
      {"2562047h47m16.854775807s", "duration \"2562047h47m16.854775807s\"" + tooLong, 0},
      {"2562047h47m16.854775808s", "time: invalid duration \"2562047h47m16.854775808s\"", 0},
      {"9223372036854775808ns9223372036854775808ns5s",
       "time: invalid duration \"9223372036854775808ns9223372036854775808ns5s\"", 0},
  };
  // yamlColumn is where the value begins: "Run Delay Period: " is 18 characters, so 19, and "Run
  // Timeout: " is 13, so 14. The pointer to member lets one loop read either field from the parsed
  // check. Two fields, six values and three formats make 36 documents.
  const struct {
    const char* json;
    const char* xml;
    const char* yaml;
    int yamlColumn;
    std::optional<CheckDuration> CheckConfig::*member;
  } fields[] = {
      {"delay", "delay", "Run Delay Period", 19, &CheckConfig::Delay},
      {"timeout", "timeout", "Run Timeout", 14, &CheckConfig::Timeout},
  };
  for (const auto& f : fields) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(f.json) + " " + tc.value);
      // In the fmt patterns a doubled brace prints a single one, so the JSON line yields {"delay":
      // "876000h"}. The expected places differ by format: JSON names just the field, YAML points
      // at the value, and XML points at the start of the element, column 1, even though the
      // attribute is further along.
      const struct {
        Format format;
        std::string doc;
        std::string where;  // the format's words for the field
      } docs[] = {
          {Format::JSON, fmt::format(R"({{"{}": "{}"}})", f.json, tc.value),
           fmt::format("json: field \"{}\": ", f.json)},
          {Format::XML, fmt::format(R"(<check {}="{}"/>)", f.xml, tc.value),
           fmt::format("xml: line 1, column 1: attribute \"{}\" of <check>: ", f.xml)},
          {Format::YAML, fmt::format("{}: {}\n", f.yaml, tc.value),
           fmt::format("yaml: line 1, column {}: field \"{}\": ", f.yamlColumn, f.yaml)},
      };
      for (const auto& d : docs) {
        auto r = parseCheck(d.format, d.doc);
        if (tc.msg.empty()) {
          ASSERT_TRUE(r.has_value()) << d.doc << ": " << r.error().text();
          // The optional is checked before it is read, so a reader that silently skipped the field
          // fails here with the document shown.
          ASSERT_TRUE(((**r).*f.member).has_value()) << d.doc;
          EXPECT_EQ(((**r).*f.member)->ns, tc.ns) << d.doc;
        } else {
          ASSERT_FALSE(r.has_value()) << d.doc;
          EXPECT_EQ(r.error().text(), d.where + tc.msg);
        }
      }
    }
  }
}

// The one size a definition holds, at and around the 64-bit limit: the
// largest signed value is taken, anything past it refused, never wrapped.
TEST(ReadersAgree, SizesAtTheSixtyFourBitEdge) {
  // 9223372036854775807 is 2^63 - 1. The last value is 2^64 + 1000, so a reader that wrapped would
  // quietly accept a size of 1000. JSON reports that one as 1.8446744073709552e+19 because it is
  // past even the unsigned 64-bit range and is held as a floating-point number, while 2^63 still
  // prints with all its digits.
  const struct {
    std::string value;
    std::string json, xml, yaml;  // the error in each format; "" when taken
  } cases[] = {
      {"9223372036854775807", "", "", ""},
      {"9223372036854775808", "json: field \"nsca.max_command_size\": number 9223372036854775808 is out of range",
       "xml: line 1, column 8: attribute \"maxCommandSize\" of <nsca>: number \"9223372036854775808\" is out of range",
       "yaml: line 2, column 21: field \"NSCA-NG Configuration.Max Command Size\": \"9223372036854775808\" is not an "
       "integer in the 64-bit range"},
      {"18446744073709552616", "json: field \"nsca.max_command_size\": number 1.8446744073709552e+19 is out of range",
       "xml: line 1, column 8: attribute \"maxCommandSize\" of <nsca>: number \"18446744073709552616\" is out of range",
       "yaml: line 2, column 21: field \"NSCA-NG Configuration.Max Command Size\": \"18446744073709552616\" is not an "
       "integer in the 64-bit range"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.value);
    const struct {
      Format format;
      std::string doc;
      // A reference into `tc`, which outlives this array, so the expected texts are not copied.
      const std::string& want;
    } docs[] = {
        {Format::JSON, fmt::format(R"({{"nsca": {{"max_command_size": {}}}}})", tc.value), tc.json},
        {Format::XML, fmt::format(R"(<check><nsca maxCommandSize="{}"/></check>)", tc.value), tc.xml},
        {Format::YAML, fmt::format("NSCA-NG Configuration:\n  Max Command Size: {}\n", tc.value), tc.yaml},
    };
    for (const auto& d : docs) {
      auto r = parseCheck(d.format, d.doc);
      if (d.want.empty()) {
        ASSERT_TRUE(r.has_value()) << d.doc << ": " << r.error().text();
        // Both the nsca block and the size in it may be absent, so both are tested before the size
        // is read.
        ASSERT_TRUE((**r).NscaConfig && (**r).NscaConfig->MaxCommandSize) << d.doc;
        // Compared as decimal text, so the test does no conversion of its own that could wrap in
        // the same way as the reader.
        EXPECT_EQ(std::to_string(*(**r).NscaConfig->MaxCommandSize), tc.value);
      } else {
        ASSERT_FALSE(r.has_value()) << d.doc;
        EXPECT_EQ(r.error().text(), d.want) << d.doc;
      }
    }
  }
}

// What counts is the last extension of the last path component: "x.json.bak" ends in .bak and
// "dir.json/x" has none, so neither has a format. A bare ".yaml" does count, although
// std::filesystem's extension() is empty for such a name, so formatOf cannot simply be replaced by
// it.
TEST(FormatOf, ByExtensionIgnoringCase) {
  static const struct {
    const char* path;
    std::optional<Format> want;
  } cases[] = {
      {"/a/b.json", Format::JSON},  {"x.JSON", Format::JSON},     {"x.xml", Format::XML},  {"x.Xml", Format::XML},
      {"x.yaml", Format::YAML},     {"x.YML", Format::YAML},      {"x.txt", std::nullopt}, {"json", std::nullopt},
      {"dir.json/x", std::nullopt}, {"x.json.bak", std::nullopt}, {".yaml", Format::YAML}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(formatOf(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace ostrell::config
