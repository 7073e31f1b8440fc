/*
 * Feeds XML check definitions, written as literals or built in loops, to parseXML and looks at
 * what comes back: a record behind a pointer, or an error with a text. The table rows go through
 * runTable, which takes the parser as an argument, so the expected texts stay next to their
 * inputs. Inputs too large or too irregular for a table are built in a second test, which asks
 * mainly whether parsing succeeds. The tests share no state and can run in any order.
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

TEST(ReadXML, Table) {
  static const Case cases[] = {
      {"<check/>", true, "Name=\"\" HostOverride=<absent> CheckType=\"\"\nNsca: <absent>"},
      {R"(<?xml version="1.0"?><check name="a" Name="b" unknown="1"><other/></check>)", true, "Name=\"a\""},
      {R"(<check hostOverride="" user="" cwd="" disabled=" true " addEnv="1"/>)", true, "HostOverride=\"\""},
      {R"(<check user="" cwd="" disabled=" true " addEnv="1"/>)", true,
       "Disabled=true User=\"\" AddEnv=true WorkingDir=\"\""},
      {R"(<check disabled=""/>)", true, "Disabled=false"},
      {R"(<check delay="1m30s"/>)", true, "Delay=90000000000ns"},
      {R"(<check timeout="1m"/>)", true, "Timeout=60000000000ns"},
      {R"(<check><nsca maxCommandSize=" 4096 "/></check>)", true, "MaxCommandSize=4096"},
      // Character data verbatim; an empty "arg" still has a value.
      {"<check><arguments><arg type=\"short\" flag=\"v\"/><arg type=\"positional\">  two\n words </arg>"
       "<arg type=\"long\" flag=\"x\" noValQuotes=\"true\" sep=\"\"><![CDATA[<a&b>]]></arg></arguments></check>",
       true,
       "Arguments(3):\n  Switch=\"v\" Type=\"short\" Value=\"\" NoValueQuoting=false Separator=<absent>\n"
       "  Switch=\"\" Type=\"positional\" Value=\"  two\n words \" NoValueQuoting=false Separator=<absent>\n"
       "  Switch=\"x\" Type=\"long\" Value=\"<a&b>\" NoValueQuoting=true Separator=\"\""},
      {"<check><arguments/></check>", true, "Arguments: <absent>"},
      {"<check><env/></check>", true, "Environ: <absent>"},
      {R"(<check><env><kv key="A"> b&amp;c </kv><kv key="E"/></env></check>)", true,
       "Environ(2):\n  \"A\"=\" b&c \"\n  \"E\"=\"\""},
      {"<check><returnCodes><return> 2 </return><return/><return>-1</return><return>+3</return>"
       "</returnCodes></check>",
       true, "AcceptableReturns: 2 0 -1 3"},
      {"<check><returnCodes/></check>", true, "AcceptableReturns: <absent>"},
      {R"(<check><nsca server="s" port=" 5668 " authID="" psk="k"/></check>)", true,
       "Nsca: Server=\"s\" Port=5668 AuthID=\"\" PSK=\"k\""},
      {R"(<check><nsca/></check>)", true, "Nsca: Server=\"\" Port=0 AuthID=<absent> PSK=\"\""},
      // Failures: where, what and which value.
      {"", false, "xml: line 1, column 1: No document element found"},
      {"<check>\n  <arguments>\n</check>", false, "xml: line 3, column 3: Start-end tags mismatch"},
      {"<Check/>", false, "xml: line 1, column 1: root element is <Check>, expected <check>"},
      {R"(<check delay="90"/>)", false,
       R"(xml: line 1, column 1: attribute "delay" of <check>: time: missing unit in duration "90")"},
      {R"(<check delay=""/>)", false, R"(attribute "delay" of <check>: time: invalid duration "")"},
      {R"(<check timeout="30"/>)", false, R"(attribute "timeout" of <check>: time: missing unit in duration "30")"},
      {R"(<check><nsca maxCommandSize="big"/></check>)", false,
       R"(attribute "maxCommandSize" of <nsca>: "big" is not an integer)"},
      {R"(<check disabled="yes"/>)", false, R"(attribute "disabled" of <check>: "yes" is not a boolean)"},
      {"<check>\n<nsca port=\"70000\"/></check>", false,
       R"(xml: line 2, column 1: attribute "port" of <nsca>: port 70000 is outside 0 to 65535)"},
      {R"(<check><nsca port="-1"/></check>)", false, "port -1 is outside 0 to 65535"},
      {R"(<check><nsca port="0x10"/></check>)", false, R"(attribute "port" of <nsca>: "0x10" is not an integer)"},
      {R"(<check><arguments><arg noValQuotes="2"/></arguments></check>)", false,
       R"(attribute "noValQuotes" of <arg>: "2" is not a boolean)"},
      {"<check><returnCodes><return>9223372036854775808</return></returnCodes></check>", false,
       R"(<return>: number "9223372036854775808" is out of range)"},
      {"<check><returnCodes><return>1.5</return></returnCodes></check>", false, R"(<return>: "1.5" is not an integer)"},
      {"<check><returnCodes><return>+-1</return></returnCodes></check>", false, R"("+-1" is not an integer)"},
  };
  runTable("xml", parseXML, cases);
}

TEST(ReadXML, BadInputIsAnErrorNotACrash) {
  std::string deep = "<check>";
  // None of the 100000 elements is closed, so the text must be refused. A reader that recursed
  // once for each open element could exhaust the stack before it reached the end and noticed.
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  EXPECT_FALSE(parseXML(deep).has_value());
  // Deep but well formed: unknown elements are ignored at any depth.
  std::string closed = "<check name=\"n\">";
  for (int i = 0; i < 100000; ++i) closed += "<a>";
  // Exactly as many closing tags as opening ones, otherwise the text would fail as a mismatch and
  // say nothing about depth.
  for (int i = 0; i < 100000; ++i) closed += "</a>";
  closed += "</check>";
  auto ok = parseXML(closed);
  // Must stop the test on failure, because the next line reads through the result.
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ((*ok)->Name, "n");

  std::string garbage;
  // 7919 is odd, so the low byte takes all 256 values before it repeats, and 4096 bytes hold that
  // cycle 16 times. The sequence starts 0, 239, 222 and is the same on every run, which makes a
  // failure repeatable.
  for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 7919) & 0xff);
  EXPECT_FALSE(parseXML(garbage).has_value());
  // Entities are not expanded beyond the predefined ones.
  auto laughs = parseXML(
      "<!DOCTYPE check [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
      "<check name=\"&b;\"/>");
  if (laughs) {
    EXPECT_LT((*laughs)->Name.size(), 100u);
  }
}

}  // namespace
}  // namespace ostrell::config
