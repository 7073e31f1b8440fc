/*
 * Feeds small JSON check definitions to parseJSON and looks at which of three things comes back:
 * no check, a filled record, or an error. Most of them are rows of one table, run by the shared
 * runTable, where a flag says whether the document must load and a text gives a piece of the
 * record's description or of the error. Inputs that do not fit a row, such as null documents, very
 * deep nesting and raw bytes, have tests of their own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "check_describe.h"
#include "config/readers.h"

namespace ostrell::config {
namespace {

using testing::Case;
using testing::runTable;

// A null document is a success that holds a null pointer, which is neither an error nor the empty
// record that "{}" gives. A caller therefore has to test the result first and then the pointer
// inside it.
TEST(ReadJSON, NullDocumentGivesNoCheck) {
  for (const char* doc : {"null", " \n null \n"}) {
    auto got = parseJSON(doc);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->get(), nullptr);
  }
}

// The good rows fix how keys and nulls are read. Keys match in any case, but an exact match wins
// wherever it stands: of NAME, name and Name, the middle one is taken. A null field counts as
// absent, while "" or [] counts as present and empty. A null list element keeps its place, so
// [null, {...}] is two arguments with the first one absent.
TEST(ReadJSON, Table) {
  static const Case cases[] = {
      {"{}", true, "Name=\"\" HostOverride=<absent> CheckType=\"\"\nNsca: <absent>"},
      {R"({"NAME":"x"})", true, "Name=\"x\""},
      {R"({"NAME":"other","name":"exact","Name":"third"})", true, "Name=\"exact\""},
      {R"({"unknown":[1,2],"name":"a"})", true, "Name=\"a\""},
      {R"({"name":null})", true, "Name=\"\""},
      {R"({"host_override":""})", true, "HostOverride=\"\""},
      {R"({"delay":"1m30s"})", true, "Delay=90000000000ns"},
      {R"({"delay":null})", true, "Delay: <absent>"},
      {R"({"timeout":"30s"})", true, "Timeout=30000000000ns"},
      {R"({"nsca":{"max_command_size":4096}})", true, "MaxCommandSize=4096"},
      {R"({"args":[{"type":"short","flag":"v","value":null}]})", true, "Switch=\"v\" Type=\"short\" Value=<absent>"},
      {R"({"args":[null,{"type":"positional","value":""}]})", true,
       "Arguments(2):\n  <absent>\n  Switch=\"\" Type=\"positional\" Value=\"\""},
      {R"({"args":[{"type":"long","flag":"x","value":"1","no_val_quotes":true,"sep":""}]})", true,
       "Value=\"1\" NoValueQuoting=true Separator=\"\""},
      {R"({"args":[]})", true, "Arguments(0):"},
      {R"({"args":null})", true, "Arguments: <absent>"},
      {R"({"env":[]})", true, "Environ(0):"},
      {R"({"env":[{"key":"A","val":" b "},null]})", true, "Environ(2):\n  \"A\"=\" b \"\n  <absent>"},
      {R"({"user":"","cwd":"","add_env":true,"disabled":true})", true,
       "Disabled=true User=\"\" AddEnv=true WorkingDir=\"\""},
      {R"({"nsca":{}})", true, "Nsca: Server=\"\" Port=0 AuthID=<absent> PSK=\"\""},
      // A key only the agent file has is no definition field: never read, so never wrong.
      {R"({"nsca":{"HostUnreachableAsDown":"yes"}})", true, "Nsca: Server=\"\" Port=0 AuthID=<absent> PSK=\"\""},
      {R"({"nsca":{"server":"s","port":65535,"auth_id":"","psk":"k"}})", true,
       "Nsca: Server=\"s\" Port=65535 AuthID=\"\" PSK=\"k\""},
      {R"({"return_codes_ok":[0,-1,9223372036854775807,-9223372036854775808]})", true,
       "AcceptableReturns: 0 -1 9223372036854775807 -9223372036854775808"},
      {R"({"return_codes_ok":[]})", true, "AcceptableReturns:\n"},
      // Failures name the key and what was wrong with it.
      {"", false, "json: parse error at line 1, column 1"},
      {R"({"name":"x",})", false, "json: parse error at line 1, column 13"},
      {"[1]", false, "json: a check definition must be an object, got array"},
      {R"("text")", false, "json: a check definition must be an object, got string"},
      {R"({"delay":90})", false, R"(json: field "delay": expected a duration text such as "5s", got number)"},
      {R"({"delay":"90"})", false, R"(json: field "delay": time: missing unit in duration "90")"},
      {R"({"delay":""})", false, R"(json: field "delay": time: invalid duration "")"},
      {R"({"timeout":30})", false, R"(json: field "timeout": expected a duration text such as "5s", got number)"},
      {R"({"nsca":{"max_command_size":"big"}})", false,
       R"(json: field "nsca.max_command_size": expected an integer, got string)"},
      {R"({"name":5})", false, R"(json: field "name": expected a string, got number)"},
      {R"({"disabled":"true"})", false, R"(json: field "disabled": expected true or false, got string)"},
      {R"({"disabled":1})", false, R"(json: field "disabled": expected true or false, got number)"},
      {R"({"nsca":{"port":70000}})", false, R"(json: field "nsca.port": port 70000 is outside 0 to 65535)"},
      {R"({"nsca":{"port":-1}})", false, R"(json: field "nsca.port": port -1 is outside 0 to 65535)"},
      {R"({"nsca":{"port":1.5}})", false, R"(json: field "nsca.port": number 1.5 is not an integer)"},
      {R"({"nsca":{"port":"5668"}})", false, R"(json: field "nsca.port": expected an integer, got string)"},
      {R"({"nsca":[]})", false, R"(json: field "nsca": expected an object, got array)"},
      {R"({"args":{}})", false, R"(json: field "args": expected an array, got object)"},
      {R"({"args":[5]})", false, R"(json: field "args[0]": expected an object, got number)"},
      {R"({"args":[{},{"type":3}]})", false, R"(json: field "args[1].type": expected a string, got number)"},
      {R"({"env":[{"val":false}]})", false, R"(json: field "env[0].val": expected a string, got boolean)"},
      {R"({"return_codes_ok":[9223372036854775808]})", false,
       R"(json: field "return_codes_ok[0]": number 9223372036854775808 is out of range)"},
      {R"({"return_codes_ok":[1e400]})", false, "json: number overflow parsing '1e400'"},
      {R"({"return_codes_ok":["1"]})", false, R"(json: field "return_codes_ok[0]": expected an integer, got string)"},
      {"{\"name\":\"\xff\"}", false, "json: parse error"},
  };
  // The failing rows show two kinds of message. Text that is not JSON gets a line and column: in
  // {"name":"x",} the stray comma is noticed at the brace, column 13. A well-formed value of the
  // wrong kind or range gets its path instead, with list indexes counted from zero, as in
  // args[1].type. The number 1e400 falls between them: it overflows while being parsed, before any
  // field is known.
  runTable("json", parseJSON, cases);
}

TEST(ReadJSON, BadInputIsAnErrorNotACrash) {
  // The 200000 brackets are never closed, yet the error must be about depth, so the limit has to
  // act before the end of the text is reached. Without a limit, code that recurses once per level
  // could run out of stack.
  std::string deep = "{\"args\":" + std::string(200000, '[');
  auto got = parseJSON(deep);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "json: line 1: nesting deeper than 64 levels");

  // Brackets inside strings do not count as nesting.
  std::string inString = "{\"name\":\"" + std::string(1000, '[') + "\"}";
  // 1000 brackets are far past the limit of 64, so a count that did not leave out strings would
  // refuse this valid document.
  auto ok = parseJSON(inString);
  ASSERT_TRUE(ok.has_value()) << ok.error().text();

  std::string garbage;
  // The bytes are the same on each run, so a failure can be repeated. As 7919 is odd, i * 7919
  // passes through all 256 byte values before repeating, 16 times over in 4096 bytes, starting
  // with a zero byte.
  for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 7919) & 0xff);
  EXPECT_FALSE(parseJSON(garbage).has_value());
  // The length of 14 is given by hand because a string_view made from the literal alone would end
  // at the zero byte. The document would then be refused for being cut short, not for the raw
  // control character inside its string, which JSON does not allow.
  EXPECT_FALSE(parseJSON(std::string_view("{\"name\":\"a\0b\"}", 14)).has_value());
}

}  // namespace
}  // namespace ostrell::config
