// Output cleaning, result lines, status numbers and reply reading.
#include "nsca/text.h"

#include <gtest/gtest.h>

#include "nsca/client.h"

namespace ostrell::nsca {
namespace {

// Checks the text side of the NSCA client by comparing literal inputs with exact results. Plugin
// output goes through stripNsca into a service or host result line, with the state codes mapped
// from plugin return codes. In the other direction, a server reply is cut by trimResp and then
// classified by getErr. The cases are tables or direct calls with no shared state, so the tests
// can run in any order.
TEST(StripNsca, Table) {
  // Blanks at both ends go first, then inner newlines and tabs become two-character escapes. CRLF
  // counts as one newline and a lone CR as another, so "a\r\r\nb" gives two. BEL and ESC vanish,
  // but NUL becomes an escaped newline and DEL stays. Each byte of a broken UTF-8 sequence gets
  // its own replacement character: the three surrogate bytes give three.
  static const struct {
    std::string in, want;
  } cases[] = {
      {"DISK WARNING - free space: / 812 MB (9%)\n\tinode use 71%\r\n",
       "DISK WARNING - free space: / 812 MB (9%)\\n\\tinode use 71%"},
      {std::string("a\r\nb\rc\x07"
                   "d") +
           '\0' + "e\\f",
       "a\\nb\\ncd\\ne\\f"},
      {"\tindented\tline\n\nsecond", "indented\\tline\\n\\nsecond"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a;b;c", "a;b;c"},
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\xC2\xA0\xE2\x80\x83 nbsp and em space \xE3\x80\x80", "nbsp and em space"},  // Unicode blanks trimmed
      {"x\xC2\x85y", "x\xC2\x85y"},                                                  // NEL inside stays
      {"lone\rCR", "lone\\nCR"},
      {"\r\r\n", ""},
      {"a\r\r\nb", "a\\n\\nb"},
      {"del\x7F"
       "ok",
       "del\x7F"
       "ok"},
      {"esc\x1B[0m", "esc[0m"},
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"emoji \xF0\x9F\x98\x80", "emoji \xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripNsca(c.in), c.want) << "input: " << testing::PrintToString(c.in);
}

std::string svcResultLine(int64_t t, std::string_view host, std::string_view svc, svcStatusState code,
                          std::string_view out) {
  // The qualifier reaches the library function, because the bare name means this wrapper here.
  return nsca::svcResultLine(t, host, svc, code, out, kDefaultMaxCommandSize).text;
}
std::string hostResultLine(int64_t t, std::string_view host, hostStatusState status, std::string_view out) {
  return nsca::hostResultLine(t, host, status, out, kDefaultMaxCommandSize).text;
}

TEST(ResultLine, WorkedExamples) {
  std::string svc = svcResultLine(1700000000, "node-a1", "disk-root", GetSvcStateCode(1),
                                  "DISK WARNING - free space: / 812 MB (9%)\n\tinode use 71%\r\n");
  EXPECT_EQ(svc,
            "[1700000000] PROCESS_SERVICE_CHECK_RESULT;node-a1;disk-root;1;"
            "DISK WARNING - free space: / 812 MB (9%)\\n\\tinode use 71%\n");
  // 62 bytes up to the semicolon after the state, 57 of cleaned output (each escape counts as two)
  // and the final newline.
  EXPECT_EQ(svc.size(), 120u);
  std::string host =
      hostResultLine(1700000060, "gateway-02", GetHostStateCode(2), "PING CRITICAL - Packet loss = 100%");
  EXPECT_EQ(host, "[1700000060] PROCESS_HOST_CHECK_RESULT;gateway-02;2;PING CRITICAL - Packet loss = 100%\n");
  EXPECT_EQ(host.size(), 87u);
}

TEST(ResultLine, EdgeCases) {
  EXPECT_EQ(hostResultLine(1700000000, "gateway-02", 0, ""), "[1700000000] PROCESS_HOST_CHECK_RESULT;gateway-02;0;\n");
  // Trimming has to come before escaping, or the blank output would leave a literal \n\t in the
  // line.
  EXPECT_EQ(hostResultLine(1700000000, "gateway-02", 0, " \n\t "),
            "[1700000000] PROCESS_HOST_CHECK_RESULT;gateway-02;0;\n");
  // Names go in unchanged; only the output is cleaned.
  EXPECT_EQ(svcResultLine(5, "h\tx", "s;1", 3, "o\tk"), "[5] PROCESS_SERVICE_CHECK_RESULT;h\tx;s;1;3;o\\tk\n");
  // Length counts bytes: "é" is two.
  EXPECT_EQ(svcResultLine(0, "h", "s", 0, "\xC3\xA9").size(), svcResultLine(0, "h", "s", 0, "").size() + 2);
}

TEST(StateCodes, Table) {
  static const struct {
    int64_t rc;
    // Service states keep 0 to 3 and host states 0 to 2; anything outside, negatives included,
    // becomes the highest one. INT64_MIN guards against narrowing first: its low 32 bits are zero,
    // which would read as state 0.
    unsigned svc, host;
  } cases[] = {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 2}, {4, 3, 2}, {255, 3, 2}, {-1, 3, 2}, {INT64_MIN, 3, 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(GetSvcStateCode(c.rc), c.svc) << c.rc;
    EXPECT_EQ(GetHostStateCode(c.rc), c.host) << c.rc;
  }
}

TEST(Replies, TrimAndClassify) {
  // NUL padding is cut before blanks, and only once: "OKAY\0 " ends in a blank, so the NUL behind
  // it survives.
  static const struct {
    std::string raw, trimmed;
    bool isErr;
    errType kind;
    std::string msg;
  } cases[] = {
      {"OKAY", "OKAY", false, ServerError, ""},
      {std::string("  OKAY\r\n\0\0\0", 11), "OKAY", false, ServerError, ""},
      {"MOIN 1\r\n", "MOIN 1", false, ServerError, ""},
      {"FAIL Bad host\r\n", "FAIL Bad host", true, ServerError, "Bad host"},
      {"BAIL  too slow", "BAIL  too slow", true, ServerFatal, " too slow"},
      {"FAIL \r\n", "FAIL", false, ServerError, ""},  // the blank is trimmed away: no error
      {"BAIL", "BAIL", false, ServerError, ""},
      {"fail lower", "fail lower", false, ServerError, ""},
      {std::string("OKAY\0 ", 6), std::string("OKAY\0", 5), false, ServerError, ""},
      {"", "", false, ServerError, ""},
  };
  for (const auto& c : cases) {
    std::string_view t = trimResp(c.raw);
    EXPECT_EQ(t, c.trimmed) << testing::PrintToString(c.raw);
    Result<> e = getErr(t);
    ASSERT_EQ(!e.has_value(), c.isErr) << testing::PrintToString(c.raw);
    // Rows without an error carry filler in kind and msg, which is not compared.
    if (!e) {
      EXPECT_EQ(e.error().msg, c.msg);
      EXPECT_EQ(e.error().tag, kNscaTag);
      EXPECT_EQ(e.error().code, c.kind);
    }
  }
}

TEST(PackageErrors, Texts) {
  EXPECT_EQ(ErrExpired().msg, "a Client may only be used for a single command; please create a new Client");
  EXPECT_FALSE(ErrExpired().is(Error(ErrExpired().msg)));  // a package error by its tag, never by its text
  EXPECT_TRUE(ErrExpired().is(Error("other text", ErrExpired().tag)));
}

}  // namespace
}  // namespace ostrell::nsca
