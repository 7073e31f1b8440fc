// Long output against Debian's nsca-ng, whose max_command_size is 16,384 by
// default: the result line is cut to fit and accepted.
#include <gtest/gtest.h>

#include "helpers.h"
#include "support/nsca_ng_server.h"

namespace ostrell::nsca {
namespace {

using namespace std::chrono_literals;
using ostrell::testing::NscaNgServer;
using test::connect;
using test::quick;
using test::run;

std::string repeat(std::string_view unit, size_t times) {
  std::string s;
  for (size_t i = 0; i < times; ++i) s += unit;
  return s;
}

TEST(RealServerSize, LongOutputIsCutToFitAndAccepted) {
  auto srv = NscaNgServer::start();
  ASSERT_TRUE(srv);
  static const struct {
    const char* name;
    std::string output;
    bool cut;
    const char* tail;  // how the received output ends
  } cases[] = {
      {"20,000 bytes", std::string(20000, 'x'), true, "xxx"},
      {"16,000 bytes of two-byte characters", repeat("\xC3\xA9", 8000), false, "\xC3\xA9"},
      {"16,400 bytes of two-byte characters", repeat("\xC3\xA9", 8200), true, "\xC3\xA9"},
      {"16,401 bytes of three-byte characters", repeat("\xE2\x82\xAC", 5467), true, "\xE2\x82\xAC"},
      {"16,400 bytes of four-byte characters", repeat("\xF0\x9F\x98\x80", 4100), true, "\xF0\x9F\x98\x80"},
      {"ending in escapes", std::string(16300, 'y') + repeat("\n\t", 100) + "end", true, "\\n"},
      {"ending in escapes, one byte later", std::string(16301, 'y') + repeat("\n\t", 100) + "end", true, "\\t"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto cl = connect(io, "127.0.0.1", srv->port(), "any-id", srv->psk, quick());
    ASSERT_TRUE(cl) << cl.error().msg;
    ResultLine line = svcResultLine(1700000000, "node-a1", "long", 1, c.output, kDefaultMaxCommandSize);
    EXPECT_EQ(line.dropped > 0, c.cut);
    Result<> ack = run(io, (*cl)->PushLine(std::move(line.text)));
    ASSERT_TRUE(ack) << ack.error().msg << "\n" << srv->serverLog();
    EXPECT_TRUE(run(io, (*cl)->Quit()));
    ASSERT_TRUE(srv->waitForLines(++n, 5s)) << srv->serverLog();
    // The server hands a long command to the core as a file of its own.
    const std::string got = srv->commands().back();
    // The fixture strips the line feed, which counts too.
    EXPECT_LE(got.size() + 1, kDefaultMaxCommandSize);
    if (c.cut) {
      EXPECT_GT(got.size() + 1, kDefaultMaxCommandSize - 4);  // at most one character short
    }
    EXPECT_TRUE(got.starts_with("[1700000000] PROCESS_SERVICE_CHECK_RESULT;node-a1;long;1;"));
    EXPECT_TRUE(got.ends_with(c.tail)) << got.substr(got.size() - 10);
  }
}

}  // namespace
}  // namespace ostrell::nsca
