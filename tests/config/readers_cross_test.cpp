// The same definition written in each format reads into the same record.

#include <gtest/gtest.h>

#include "check_describe.h"
#include "config/readers.h"

namespace ostrell::config {
namespace {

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

TEST(ReadersAgree, SameDefinitionSameRecord) {
  auto fromJSON = parseCheck(Format::JSON, kJSON);
  auto fromXML = parseCheck(Format::XML, kXML);
  auto fromYAML = parseCheck(Format::YAML, kYAML);
  ASSERT_TRUE(fromJSON.has_value()) << fromJSON.error().text();
  ASSERT_TRUE(fromXML.has_value()) << fromXML.error().text();
  ASSERT_TRUE(fromYAML.has_value()) << fromYAML.error().text();
  const std::string want = testing::describe(**fromJSON);
  EXPECT_EQ(testing::describe(**fromXML), want);
  EXPECT_EQ(testing::describe(**fromYAML), want);
  // And the record holds what the files say.
  EXPECT_NE(want.find("Arguments(3):"), std::string::npos) << want;
  EXPECT_NE(want.find("Delay=90000000000ns"), std::string::npos) << want;
  EXPECT_NE(want.find("AcceptableReturns: 0 1 -1"), std::string::npos) << want;
  EXPECT_NE(want.find("Nsca: Server=\"mon.example\" Port=5669 AuthID=\"agent\" PSK=\"s3cret\" MaxCommandSize=8192"),
            std::string::npos)
      << want;
  EXPECT_NE(want.find("Timeout=45000000000ns"), std::string::npos) << want;
}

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
