// The real agent and what it finds on disk: hostile entries in the check
// folder, and the example tree it writes on a fresh machine, run as shipped.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "agent.h"
#include "support/nsca_ng_server.h"

namespace ostrell::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string slurp(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Every occurrence of `from` in `s` replaced; the test fails when there is none.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  size_t n = 0;
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()), ++n)
    s.replace(p, from.size(), to);
  EXPECT_GT(n, 0u) << "no \"" << from << "\" to replace";
  return s;
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = testing::NscaNgServer::start();
    ASSERT_TRUE(srv_);
  }
  void writeConf(const std::string& path, const std::string& confDir) {
    dir_.write(path, fmt::format("NscaNgID = \"e2ehost\"\nConfDir = \"{}\"\n[NSCA]\nServer = \"127.0.0.1\"\n"
                                 "Port = {}\nAuthID = \"{}\"\nPSK = \"{}\"\n",
                                 confDir, srv_->port(), srv_->identity, srv_->psk));
  }
  std::vector<std::string> linesFor(const std::string& name) { return linesNaming(srv_->lines(), name); }

  TempDir dir_;
  std::unique_ptr<testing::NscaNgServer> srv_;
};

// A FIFO, a link to /dev/zero, a socket and a 2 MiB file beside a good
// definition: the good one runs, the warning names the other four (at start
// and at a reload), and a stop signal is acted on at once.
TEST_F(FilesTest, HostileEntriesInTheCheckFolderAreNamedAndNeverHang) {
  const std::string checks = dir_.file("checks");
  writeConf("ostrell.conf", checks);
  dir_.write("bin/good", "#!/bin/sh\necho fine\n", 0755);
  dir_.write("checks/good.json",
             fmt::format(R"({{"name": "good", "exe": "{}", "delay": "200ms"}})", dir_.file("bin/good")));
  ::chmod(checks.c_str(), 0755);
  ASSERT_EQ(::mkfifo((checks + "/pipe.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", checks + "/zero.yaml");
  dir_.write("checks/big.json", R"({"name": "big", "exe": "/bin/true"})" + std::string(2u << 20, ' '));
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, (checks + "/sock.xml").c_str(), sizeof sa.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

  Agent a(dir_, {dir_.file("ostrell.conf"), false, ""});
  ASSERT_TRUE(eventually([&] { return !linesFor("good").empty(); }, 10s));
  // One line per file: four at the start, four more at the reload.
  ASSERT_TRUE(a.waitFor("daemon.Config.getChecks: Received 4 errors during parsing checks; ", 4, 5s));
  for (const char* f : {"pipe.json: is a named pipe (FIFO)", "zero.yaml: is a character device",
                        "sock.xml: is a socket", "big.json: is 2097187 bytes, more than the 1048576 bytes"})
    EXPECT_THAT(a.log(), HasSubstr(checks + "/" + f));
  EXPECT_THAT(linesFor("good")[0], ::testing::EndsWith(";e2ehost;good;0;fine"));

  a.signal(SIGHUP);
  EXPECT_TRUE(a.waitFor("daemon.Config.getChecks: Received 4 errors during parsing checks; ", 8, 5s));
  auto before = linesFor("good").size();
  EXPECT_TRUE(eventually([&] { return linesFor("good").size() > before; }, 5s)) << "the reload runs the good check";

  auto start = std::chrono::steady_clock::now();
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ::close(sock);
}

// The example tree a fresh machine gets, pointed at a local nsca-ng and
// given a short delay, otherwise as shipped: it runs as nobody in a working
// directory below /var/run that setup creates, and reports what its program
// printed. The agent gets a /run of its own, so nothing lands on the host's.
TEST_F(FilesTest, ShippedExampleCheckReportsTheOutputOfItsProgram) {
  if (::geteuid() != 0) GTEST_SKIP() << "the example runs as nobody, which needs root";
  const std::string conf = dir_.file("etc/ostrell.conf");
  {
    Agent fresh(dir_, {conf, false, ""});
    EXPECT_NE(fresh.wait(10s), 0) << "the default configuration has no key";
  }
  const std::string examples = dir_.file("etc/example/checks");
  std::smatch m;
  const std::string dflt = slurp(conf);
  ASSERT_TRUE(std::regex_search(dflt, m, std::regex("Server = \"([^\"]+)\""))) << dflt;
  const std::string server = m[1];

  static const struct {
    const char* file;
    const char* delay;  // the delay as written, and as it is replaced
    const char* shortDelay;
    const char* output;
    const char* name;
  } cases[] = {
      {"checkconfig.json", R"("delay": "5s")", R"("delay": "300ms")",
       "-v --verbose /quiet -n5 --name=example /mode:fast hello hello from ostrell", "Example Check (JSON)"},
      // argv: every format hands the same elements over, without quotes.
      {"checkconfig.xml", R"(delay="5s")", R"(delay="300ms")",
       "-v --verbose /quiet -n5 --name=example /mode:fast hello hello from ostrell", "Example Check (XML)"},
      {"checkconfig.yaml", "Run Delay Period: 5s", "Run Delay Period: 300ms",
       "-v --verbose /quiet -n5 --name=example /mode:fast hello hello from ostrell", "Example Check (YAML)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string text = slurp(examples + "/" + c.file);
    text = replaced(text, server, "127.0.0.1");
    text = replaced(text, "5668", std::to_string(srv_->port()));
    text = replaced(text, "ExampleKeyTextGoesHereNow1", srv_->psk);
    text = replaced(text, c.delay, c.shortDelay);
    const std::string folder = std::string("run-") + c.file;
    dir_.write(folder + "/" + c.file, text);
    ::chmod(dir_.file(folder).c_str(), 0755);
    writeConf("etc/ostrell.conf", dir_.file(folder));

    auto before = linesFor(c.name).size();
    Agent a(dir_, {conf, false, "", true});
    ASSERT_TRUE(eventually([&] { return linesFor(c.name).size() > before; }, 10s));
    // The working directory setup made belongs to the check's user.
    struct stat st {};
    ASSERT_EQ(::stat(fmt::format("/proc/{}/root/run/ostrell-example", a.pid()).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    a.signal(SIGTERM);
    EXPECT_EQ(a.wait(10s), 0);
    EXPECT_THAT(linesFor(c.name).back(),
                ::testing::EndsWith(std::string("PROCESS_SERVICE_CHECK_RESULT;e2ehost;") + c.name + ";0;" + c.output));
    EXPECT_EQ(a.count("failed, so no result was sent"), 0u);
  }
}

}  // namespace
}  // namespace ostrell::e2e
