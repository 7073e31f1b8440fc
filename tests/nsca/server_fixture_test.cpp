// The real-server fixture itself, driven by Debian's send_nsca, so that a
// fault in the fixture is not mistaken for one in our client.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/nsca_ng_server.h"
#include "support/temp_dir.h"

namespace ostrell::testing {
namespace {

using namespace std::chrono_literals;

// Checks the server fixture with the stock send_nsca program. The helper writes a configuration
// and an input file to a temporary directory, runs the program against the fixture's port and
// returns the status from std::system, where 0 means success. The tests then look at what the
// server recorded.
int runSendNsca(const NscaNgServer& srv, const std::string& identity, const std::string& password,
                const std::string& input) {
  TempDir tmp;
  const std::string& dir = tmp.path();
  if (dir.empty()) return -1;
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // the command reads it.
  std::ofstream(dir + "/send_nsca.cfg") << "identity = \"" << identity << "\"\npassword = \"" << password << "\"\n";
  std::ofstream(dir + "/in") << input;
  std::string cmd = "/usr/sbin/send_nsca -H 127.0.0.1 -p " + std::to_string(srv.port()) + " -c " + dir +
                    "/send_nsca.cfg < " + dir + "/in > " + dir + "/out 2>&1";
  return std::system(cmd.c_str());
}

TEST(NscaNgServerFixture, AcceptsServiceResultFromSendNsca) {
  auto srv = NscaNgServer::start();
  ASSERT_TRUE(srv);
  ASSERT_EQ(runSendNsca(*srv, "anyone", srv->psk, "node-a1\tdisk\t1\tDISK WARNING\n"), 0) << srv->serverLog();
  ASSERT_TRUE(srv->waitForLines(1, 5s)) << srv->serverLog();
  auto lines = srv->lines();
  EXPECT_NE(lines[0].find("PROCESS_SERVICE_CHECK_RESULT;node-a1;disk;1;DISK WARNING"), std::string::npos) << lines[0];
}

TEST(NscaNgServerFixture, RejectsWrongPassword) {
  auto srv = NscaNgServer::start();
  ASSERT_TRUE(srv);
  EXPECT_NE(runSendNsca(*srv, "anyone", "not-the-password", "h\ts\t0\tok\n"), 0);
  // A pass waits out the whole limit, hence 300 ms here and not 5 s.
  EXPECT_FALSE(srv->waitForLines(1, 300ms));
}

}  // namespace
}  // namespace ostrell::testing
