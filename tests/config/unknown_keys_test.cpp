// Keys no field reads: each format says them with their place and the
// nearest known key, and the definition still loads as before.

#include "config/unknown_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "config/readers.h"

namespace ostrell::config {
namespace {

TEST(UnknownKeys, NearestKeyIsALikelySlipOnly) {
  // "Server" and "Service" are both listed so that a slip has to find the closer one: "Servise" is
  // one letter from "Service" but three edits from "Server".
  static const std::string_view known[] = {"Server", "Port", "PSK", "Spool", "CheckTimeout", "delay", "Service"};
  static const struct {
    const char* key;
    // Empty when nothing is near enough to suggest. Case is ignored, so "psk" finds "PSK", and two
    // swapped letters still count as near, as in "Prot". Being part of a known key is not enough:
    // "Timeout" lacks five letters of "CheckTimeout" and gets no suggestion.
    const char* near;
  } cases[] = {
      {"Sever", "Server"}, {"Spol", "Spool"},      {"CheckTimout", "CheckTimeout"},
      {"dealy", "delay"},  {"Servise", "Service"}, {"server", "Server"},
      {"psk", "PSK"},      {"Prot", "Port"},       {"Colour", ""},
      {"x", ""},           {"Timeout", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(nearestKey(c.key, known), c.near) << c.key;
}

// Loads the text and returns the messages about unknown keys. A failed load is recorded as a test
// failure too, since an unknown key must not stop a definition from loading.
std::vector<std::string> unknownOf(Format f, std::string_view text) {
  std::vector<std::string> out;
  auto r = parseCheck(f, text, &out);
  // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and so cannot
  // be used in a function that returns one. The error is read only when there is one.
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return out;
}

TEST(UnknownKeys, EachFormatNamesThePlaceAndTheNearestKey) {
  static const struct {
    Format format;
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {Format::JSON,
       "{\"name\": \"a\", \"exe\": \"/bin/true\",\n  \"dealy\": \"5m\",\n  \"Delay\": \"5s\",\n"
       "  \"nsca\": {\"prot\": 5668},\n  \"args\": [{\"type\": \"short\", \"flag\": \"w\"},\n"
       "           {\"typ\": \"long\", \"flag\": \"x\", \"colour\": 1}], \"x-note\": \"\\\"hi\\\"\"}",
       {"line 2, column 3: unknown key 'dealy'; did you mean 'delay'?",
        "line 6, column 56: unknown key 'x-note' is ignored",
        "line 4, column 12: unknown key 'prot'; did you mean 'port'?",
        "line 6, column 41: unknown key 'colour' is ignored",
        "line 6, column 13: unknown key 'typ'; did you mean 'type'?"}},
      {Format::XML,
       "<check name=\"a\" exe=\"/bin/true\"\n       dealy=\"5m\">\n  <delay>5s</delay>\n"
       "  <nsca prot=\"5668\"/>\n  <arguments><arg typ=\"short\" flag=\"w\">1</arg><ar/></arguments>\n"
       "  <argv><a>-w</a><arg>10%</arg></argv>\n</check>\n",
       {"line 2, column 8: unknown key 'dealy'; did you mean 'delay'?",
        "line 3, column 3: unknown key '<delay>'; did you mean 'delay'?",
        "line 4, column 9: unknown key 'prot'; did you mean 'port'?",
        "line 5, column 47: unknown key '<ar>'; did you mean '<arg>'?",
        "line 5, column 19: unknown key 'typ'; did you mean 'type'?",
        "line 6, column 18: unknown key '<arg>'; did you mean '<a>'?"}},
      {Format::YAML,
       "Check Name: a\nExecutable: /bin/true\nRun Dealy Period: 5m\nNSCA-NG Configuration:\n  Prot: 5668\n"
       "Arguments:\n  - {type: short, flag: w, vlaue: 1}\ncheck type: host\n",
       {"line 3, column 1: unknown key 'Run Dealy Period'; did you mean 'Run Delay Period'?",
        "line 8, column 1: unknown key 'check type'; did you mean 'Check Type'?",
        "line 5, column 3: unknown key 'Prot'; did you mean 'Port'?",
        "line 7, column 28: unknown key 'vlaue'; did you mean 'value'?"}},
  };
  for (const auto& c : cases) {
    // Prints the document with a failure, since the comparison alone would not show which format's
    // row it came from.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(unknownOf(c.format, c.text), c.want);
  }
}

// The fields of the table are all known, in every format.
TEST(UnknownKeys, EveryFieldIsKnown) {
  // An empty list is wanted, so a field that loads but is missing from the known keys shows up
  // here by name. A field added to a format has to be added to these texts as well, or this test
  // cannot notice it. "NSCA" in capitals also checks that JSON keys match without regard to case.
  EXPECT_EQ(unknownOf(Format::JSON,
                      R"({"name": "a", "host_override": "h", "type": "service", "exe": "/bin/true", "disabled": false,
    "args": [{"flag": "w", "type": "short", "value": "1", "no_val_quotes": true, "sep": ""}], "user": "root",
    "env": [{"key": "A", "val": "b"}], "add_env": true, "cwd": "/", "delay": "1s", "timeout": "1s",
    "return_codes_ok": [0], "argv": ["-w", "10%"], "NSCA": {"server": "s", "port": 1, "auth_id": "i", "psk": "k", "max_command_size": 9}})"),
            std::vector<std::string>{});
  // The comment before <nsca> must not be taken for an unknown element.
  EXPECT_EQ(unknownOf(Format::XML, R"(<check name="a" hostOverride="h" type="service" exe="/bin/true" disabled="0"
    user="root" addEnv="1" cwd="/" delay="1s" timeout="1s"><!-- c --><nsca server="s" port="1" authID="i" psk="k"
    maxCommandSize="9"/><arguments><arg flag="w" type="short" noValQuotes="1" sep="">1</arg></arguments>
    <env><kv key="A">b</kv></env><returnCodes><return>0</return></returnCodes><argv><a>-w</a></argv></check>)"),
            std::vector<std::string>{});
  // YAML keys have to be written with the exact case, including the lower-case argv and the keys
  // inside the argument and environment entries.
  EXPECT_EQ(unknownOf(Format::YAML,
                      "Check Name: a\nHost Override: h\nCheck Type: service\nExecutable: /bin/true\n"
                      "Disabled: false\nArguments: [{flag: w, type: short, value: 1, no_val_quotes: "
                      "true, sep: ''}]\nUser: root\nRuntime Environment: [{key: A, val: b}]\n"
                      "Add Runtime Environment: true\nWorking Directory: /\nRun Delay Period: 1s\n"
                      "Run Timeout: 1s\nAcceptable Return Codes: [0]\nargv: [-w, 10%]\nNSCA-NG Configuration: {Server: "
                      "s, Port: 1, Authentication ID: i, Pre-Shared Key: k, Max Command Size: 9}\n"),
            std::vector<std::string>{});
}

TEST(UnknownKeys, AgentFile) {
  Config c;
  std::vector<std::string> unknown;
  // Decoding has to succeed despite five unknown keys; they are only collected in the list.
  ASSERT_TRUE(decodeConfig(c,
                           "NscaNgID = \"h\"\nconfdir = \"/x\"\nCheckTimout = \"5s\"\n[NSCA]\nSever = \"a\"\n"
                           "Port = 1\nKeepAlive = \"0s\"\nSessions = 1\nAuthID = \"i\"\nPSK = \"k\"\n"
                           "MaxCommandSize = 9\nHostUnreachableAsDown = true\n[Spol]\nDir = \"/s\"\n"
                           "[Health]\nServise = \"x\"\nInterval = \"1m\"\n[Spool]\nDir = \"/s\"\nMaxSize = 1\n"
                           "MaxAge = \"1h\"\nmaxage2 = 1\n",
                           "/etc/o.conf", &unknown));
  EXPECT_EQ(unknown, (std::vector<std::string>{
                         "line 3, column 1: unknown key 'CheckTimout'; did you mean 'CheckTimeout'?",
                         "line 13, column 2: unknown key 'Spol'; did you mean 'Spool'?",
                         "line 5, column 1: unknown key 'Sever'; did you mean 'Server'?",
                         "line 22, column 1: unknown key 'maxage2'; did you mean 'MaxAge'?",
                         "line 16, column 1: unknown key 'Servise'; did you mean 'Service'?",
                     }));
  // The built-in defaults know all their keys.
  std::vector<std::string> none;
  // A fresh Config, so that nothing decoded above carries over into the check of the defaults.
  Config d;
  ASSERT_TRUE(decodeConfig(d, dfltConfBytes(), "default", &none));
  EXPECT_EQ(none, std::vector<std::string>{});
}

}  // namespace
}  // namespace ostrell::config
