// `ostrell status` and the health result against the real agent and the
// real nsca-ng: what an operator sees while checks report, fail to start,
// time out, wait in the spool during an outage, and what the monitoring
// core gets about the agent itself.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent.h"
#include "support/nsca_ng_server.h"
#include "support/run_program.h"
#include "test_paths.h"

namespace ostrell::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Runs the real agent against a real nsca-ng server and compares what reached the server with what
// `ostrell status` and the agent's log say. The server starts first, because the agent file needs
// its port and password. Tests then write check scripts and definitions into a temporary
// directory, start an agent and poll until the expected state shows, since checks run on their own
// timers. Stopping the server and calling serverUp again makes an outage that the running agent
// can recover from without a new configuration.
class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    serverUp();
    writeConf();
  }
  // Serves both the first start and a restart. At first port_ is 0 and psk_ is empty, so the
  // values the server ended up with are read back; later calls ask for the same port and password,
  // which keeps the agent file valid. The new object replaces srv_, so linesFor reads from the new
  // server afterwards.
  void serverUp() {
    testing::NscaNgServer::Options o;
    o.port = port_;
    if (!psk_.empty()) o.identities = {{"*", psk_}};
    srv_ = testing::NscaNgServer::start(o);
    ASSERT_TRUE(srv_);
    port_ = srv_->port();
    psk_ = srv_->psk;
  }
  // `extra` lands after the [Spool] table, so it has to open a table of its own, such as [Health],
  // or its keys would belong to [Spool]. servers_ goes in without added quotes and must already be
  // TOML, either a quoted string or an array.
  void writeConf(const std::string& extra = "") {
    dir_.write("ostrell.conf",
               fmt::format("NscaNgID = \"e2ehost\"\nConfDir = \"{}\"\nControlSocket = \"{}\"\n[NSCA]\n"
                           "Server = {}\nPort = {}\nAuthID = \"agent\"\nPSK = \"{}\"\n[Spool]\nDir = \"{}\"\n{}",
                           dir_.file("checks"), socket(), servers_, port_, psk_, dir_.file("spool"), extra));
  }
  std::string socket() const { return dir_.file("ctl/control.sock"); }
  // `body` brings its own interpreter line. `extra` is spliced in right after the delay, inside
  // the JSON object, so it must begin with a comma, as in `, "disabled": true`.
  void check(const std::string& name, const std::string& body, const std::string& extra = "",
             const std::string& delay = "300ms") {
    dir_.write("bin/" + name, body + "\n", 0755);
    dir_.write("checks/" + name + ".json",
               fmt::format(R"({{"name": "{}", "type": "service", "exe": "{}", "delay": "{}"{}}})", name,
                           dir_.file("bin/" + name), delay, extra));
  }
  // Passes the agent's own file, so the command finds the socket through the same ControlSocket
  // line the agent read.
  testing::ProgramOutcome status(std::vector<std::string> args) {
    std::vector<std::string> argv{OSTRELL_BINARY, "-c=" + dir_.file("ostrell.conf"), "status"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::runProgram({.argv = argv});
  }
  // Uses EXPECT because a fatal assertion cannot be used in a function that returns a value.
  // Unparsable output yields a null value and a recorded failure. Inside a polling loop, one bad
  // answer therefore fails the test even if a later poll succeeds.
  nlohmann::json json() {
    auto r = status({"--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    try {
      return nlohmann::json::parse(r.out);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << ": " << r.out;
      return {};
    }
  }
  // The pointer refers into `j` and is valid only until `j` is assigned again or destroyed. `j`
  // must hold "checks", as a const lookup cannot add a missing key.
  static const nlohmann::json* find(const nlohmann::json& j, const std::string& name) {
    for (const auto& c : j["checks"])
      if (c["name"] == name) return &c;
    return nullptr;
  }
  std::vector<std::string> linesFor(const std::string& name) { return linesNaming(srv_->lines(), name); }
  Agent::Options opts() { return {dir_.file("ostrell.conf"), false, ""}; }

  TempDir dir_;
  std::unique_ptr<testing::NscaNgServer> srv_;
  uint16_t port_ = 0;
  std::string psk_;
  std::string servers_ = "\"127.0.0.1\"";  // [NSCA] Server, as TOML
};

TEST_F(StatusTest, ShowsWhatEachCheckDidAndWhatWaitsDuringAnOutage) {
  check("fine", "#!/bin/sh\necho fine");
  // The script exists and is executable, but its interpreter does not, so the start itself fails
  // with "no such file or directory" and there is no exit code.
  check("broken", "#!/nonexistent/interpreter\n");
  // Sleeps 5 s against a limit of 200 ms, so a run cannot end by itself.
  check("slow", "#!/bin/sh\nsleep 5", R"(, "timeout": "200ms")");
  // 7 lies outside the plugin states 0 to 3; the run has an exit code, but its result is expected
  // to be "not sent".
  check("odd", "#!/bin/sh\necho odd; exit 7");
  check("off", "#!/bin/sh\necho off", R"(, "disabled": true)");
  Agent a(dir_, opts());
  ASSERT_TRUE(eventually([&] { return linesFor("fine").size() >= 2 && !linesFor("slow").empty(); }, 15s));

  nlohmann::json j;
  // The server's lines cannot show that 'broken' and 'odd' have run, so status is polled until
  // both have a state. The lambda assigns the outer `j`, and the checks below read that last
  // snapshot.
  ASSERT_TRUE(eventually(
      [&] {
        j = json();
        const auto* b = find(j, "broken");
        const auto* o = find(j, "odd");
        return b && o && !(*b)["state"].is_null() && !(*o)["state"].is_null();
      },
      10s))
      << j.dump(2);
  EXPECT_EQ(j["agent"]["pid"], a.pid());
  // fine, broken, slow and odd make four; 'off' is counted as disabled instead.
  EXPECT_EQ(j["agent"]["checks_loaded"], 4);
  EXPECT_EQ(j["agent"]["checks_disabled"], 1);
  // The agent file written here sets no limit, so this is the default.
  EXPECT_EQ(j["agent"]["max_concurrent"], 256);
  EXPECT_EQ(j["agent"]["reloads_done"], 0);
  // This reference and the ones below point into `j`. They must not be used once the outage polls
  // assign it again.
  const auto& fine = *find(j, "fine");
  EXPECT_EQ(fine["state"], "OK");
  EXPECT_EQ(fine["exit_code"], 0);
  EXPECT_EQ(fine["outcome"], "delivered");
  EXPECT_TRUE(fine["last_error"].is_null());
  EXPECT_FALSE(fine["last_run"].is_null());
  const auto& broken = *find(j, "broken");
  EXPECT_EQ(broken["state"], "failed to start");
  EXPECT_TRUE(broken["exit_code"].is_null());
  EXPECT_THAT(broken["last_error"].get<std::string>(), HasSubstr("no such file or directory"));
  const auto& odd = *find(j, "odd");
  EXPECT_EQ(odd["exit_code"], 7);
  EXPECT_EQ(odd["outcome"], "not sent");
  const auto* slow = find(j, "slow");
  ASSERT_NE(slow, nullptr);
  // With runs of about 200 ms started 300 ms apart, the snapshot may well fall in the middle of
  // one, so either answer is accepted.
  EXPECT_TRUE((*slow)["state"] == "timed out" || (*slow)["running"] == true) << slow->dump();
  const auto* off = find(j, "off");
  ASSERT_NE(off, nullptr);
  EXPECT_EQ((*off)["disabled"], true);
  EXPECT_TRUE((*off)["next_due"].is_null());
  ASSERT_EQ(j["destinations"].size(), 1u);
  EXPECT_EQ(j["destinations"][0]["server"], "127.0.0.1");
  EXPECT_FALSE(j["destinations"][0]["last_delivery"].is_null());

  // The human form, for the named checks only.
  auto text = status({"fine", "broken"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_THAT(text.out, HasSubstr("running since"));
  // The leading newline ties the match to the start of a table row. The third column is the exit
  // code, shown as "-" for a check that never started.
  EXPECT_THAT(text.out, ::testing::ContainsRegex("\nfine +OK +0 "));
  EXPECT_THAT(text.out, ::testing::ContainsRegex("\nbroken +failed to start +- "));
  EXPECT_THAT(text.out, ::testing::Not(HasSubstr("odd")));
  auto unknown = status({"nope"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_THAT(unknown.err, HasSubstr("no check named \"nope\""));

  // During an outage the results wait in the spool, and status says so.
  srv_->stop();
  // Both must hold in one snapshot: the check's latest result was queued, and the destination
  // counts it as waiting.
  ASSERT_TRUE(eventually(
      [&] {
        j = json();
        const auto* f = find(j, "fine");
        return f && (*f)["outcome"] == "queued" && j["destinations"][0]["queued"].get<int64_t>() > 0;
      },
      15s))
      << j.dump(2);
  EXPECT_FALSE(j["destinations"][0]["oldest_queued"].is_null());
  EXPECT_GT(j["destinations"][0]["failures_in_row"].get<int64_t>(), 0);
  // Copied out before `j` is overwritten, so that the recovery can be proved by a strictly later
  // delivery.
  const double lastBefore = j["destinations"][0]["last_delivery"].get<double>();

  // Once the server is back the queue drains, and status says that too.
  serverUp();
  // Requires everything in a single snapshot, because a queue that is still draining can satisfy
  // some of these conditions before the others.
  ASSERT_TRUE(eventually(
      [&] {
        j = json();
        const auto& d = j["destinations"][0];
        return d["queued"] == 0 && d["failures_in_row"] == 0 && d["oldest_queued"].is_null() &&
               d["last_delivery"].get<double>() > lastBefore && (*find(j, "fine"))["outcome"] == "delivered";
      },
      20s))
      << j.dump(2);

  a.signal(SIGTERM);
  EXPECT_EQ(a.wait(10s), 0);
  auto gone = status({});
  EXPECT_EQ(gone.status, 1);
  EXPECT_THAT(gone.err, HasSubstr("cannot reach the agent at " + socket()));
}

// Nothing listens on 127.0.0.2 at the server's port: the first result fails
// over to 127.0.0.1, and status names that one as the server in use.
TEST_F(StatusTest, AfterAFailoverTheServerInUseIsShown) {
  // SetUp has already written a file with one server, so it is written again before the agent
  // starts.
  servers_ = R"(["127.0.0.2", "127.0.0.1"])";
  writeConf();
  check("fine", "#!/bin/sh\necho fine");
  Agent a(dir_, opts());
  ASSERT_TRUE(eventually([&] { return !linesFor("fine").empty(); }, 15s)) << a.output();

  nlohmann::json j = json();
  ASSERT_EQ(j["destinations"].size(), 1u) << j.dump(2);
  // "servers" is the whole configured list in order, while "server" is the one in use.
  EXPECT_EQ(j["destinations"][0]["servers"], "127.0.0.2,127.0.0.1");
  EXPECT_EQ(j["destinations"][0]["server"], "127.0.0.1");
  auto text = status({});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_THAT(text.out, HasSubstr("server 127.0.0.1 (of 127.0.0.2,127.0.0.1)"));

  a.signal(SIGTERM);
  EXPECT_EQ(a.wait(10s), 0);
}

TEST_F(StatusTest, AStaleSocketIsReplacedAndASecondAgentOnALiveOneFailsToStart) {
  check("fine", "#!/bin/sh\necho fine");
  {
    Agent first(dir_, opts());
    // The first agent must own the socket before the second starts, or either could win it.
    ASSERT_TRUE(first.waitFor("control: Listening on " + socket(), 1, 10s));
    Agent second(dir_, opts());
    EXPECT_EQ(second.wait(10s), 1);
    EXPECT_THAT(second.output(), HasSubstr("control socket " + socket() + ": another agent answers there"));
    EXPECT_EQ(status({}).status, 0) << "the first agent still answers";
    // SIGKILL gives the agent no chance to remove its socket, which leaves the stale file the
    // third agent has to replace.
    first.signal(SIGKILL);
    EXPECT_EQ(first.wait(5s), 128 + SIGKILL);
  }
  Agent third(dir_, opts());
  ASSERT_TRUE(third.waitFor("control: Replaced the socket " + socket() + " left by an agent that is gone", 1, 10s));
  auto s = status({"--json"});
  EXPECT_EQ(s.status, 0) << s.err;
  third.signal(SIGTERM);
  EXPECT_EQ(third.wait(10s), 0);
}

TEST_F(StatusTest, ASilentClientNeitherHoldsResultsNorAStop) {
  check("fine", "#!/bin/sh\necho fine", "", "200ms");
  Agent a(dir_, opts());
  ASSERT_TRUE(a.waitFor("control: Listening on ", 1, 10s));
  // This client connects and then sends nothing.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying at most one byte less than the array leaves the last zero of the cleared struct as the
  // terminator.
  std::strncpy(addr.sun_path, socket().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const size_t before = linesFor("fine").size();
  // At one run every 200 ms, five more results take about a second, all while the client stays
  // connected.
  EXPECT_TRUE(eventually([&] { return linesFor("fine").size() >= before + 5; }, 10s));
  char c;
  // Blocks until the agent closes the connection; 0 means an orderly end of the stream.
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << "the silent client was closed";
  // A fresh silent connection, opened right before the signal so that it is still pending when the
  // agent stops.
  int again = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(again, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const auto start = std::chrono::steady_clock::now();
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait(10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "a client in progress does not hold the stop";
  ::close(fd);
  ::close(again);
}

TEST_F(StatusTest, TheDefaultSocketServesStatusInsideTheAgentsRun) {
  // Replaces SetUp's file with one that names no ControlSocket, so the agent falls back to its
  // default path.
  dir_.write("ostrell.conf", fmt::format("NscaNgID = \"e2ehost\"\nConfDir = \"{}\"\n[NSCA]\nServer = \"127.0.0.1\"\n"
                                         "Port = {}\nAuthID = \"agent\"\nPSK = \"{}\"\n",
                                         dir_.file("checks"), port_, psk_));
  check("fine", "#!/bin/sh\necho fine");
  Agent a(dir_, opts());
  ASSERT_TRUE(a.waitFor("control: Listening on /run/ostrell/control.sock", 1, 10s));
  // The agent's /run is its own: ask from inside its mount namespace.
  auto s = testing::runProgram({.argv = {"/usr/bin/nsenter", "--target", std::to_string(a.pid()), "--mount",
                                         OSTRELL_BINARY, "-c=" + dir_.file("ostrell.conf"), "status"}});
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_THAT(s.out, HasSubstr(fmt::format("PID {}", a.pid())));
  // Prints the octal mode and the owner, so "600 root" means only root can connect.
  auto mode = testing::runProgram({.argv = {"/usr/bin/nsenter", "--target", std::to_string(a.pid()), "--mount",
                                            "/usr/bin/stat", "-c", "%a %U", "/run/ostrell/control.sock"}});
  EXPECT_EQ(mode.out, "600 root\n");
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait(10s), 0);
}

TEST_F(StatusTest, TheHealthResultArrivesWithItsDataAndWarnsAfterAnOutage) {
  writeConf("[Health]\nService = \"ostrell-self\"\nInterval = \"1s\"\n");
  check("fine", "#!/bin/sh\necho fine", "", "200ms");
  Agent a(dir_, opts());
  ASSERT_TRUE(eventually([&] { return !linesFor("ostrell-self").empty(); }, 10s));
  const std::string first = linesFor("ostrell-self")[0];
  EXPECT_THAT(first, HasSubstr("PROCESS_SERVICE_CHECK_RESULT;e2ehost;ostrell-self;0;OSTRELL OK - 1 check, "));
  // Everything after the bar is performance data, and the closing `$` makes sure nothing follows
  // it. The memory figure must start with a nonzero digit, while the counters of failures and
  // waiting results must be exactly 0.
  EXPECT_THAT(first, ::testing::ContainsRegex(
                         "\\| checks=1 runs=[0-9]+ failed_starts=0 timeouts=0 cut=0 queued=0 oldest_queued=0s lost=0 "
                         "rss=[1-9][0-9]*B cpu=[0-9.]+s$"));

  srv_->stop();
  ASSERT_TRUE(a.waitFor("Queued the result of 'fine'", 2, 10s));
  // Longer than the 1 s health interval, so at least one health result falls due while the server
  // is away.
  std::this_thread::sleep_for(1500ms);
  serverUp();
  ASSERT_TRUE(eventually(
      [&] {
        // Looks through all lines, not just the last, because an OK result may already have
        // followed the warning.
        for (const auto& l : linesFor("ostrell-self"))
          if (l.find(";ostrell-self;1;OSTRELL WARNING - ") != std::string::npos) return true;
        return false;
      },
      20s));
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait(10s), 0);
}

// A broken agent file at a reload: the checks go on, `status` still finds
// the socket (read leniently from the broken file) and says the file has
// errors, and both `status` and the health result say the reload failed
// until a good reload. A definition file that fails at a reload is counted
// and shown the same way.
TEST_F(StatusTest, AFailedReloadIsShownByStatusAndTheHealthResultUntilAGoodReload) {
  writeConf("[Health]\nService = \"ostrell-self\"\nInterval = \"1s\"\n");
  // Keeps the valid text, used first as the base of the broken file and then to restore it.
  const std::string good = [&] {
    std::ifstream in(dir_.file("ostrell.conf"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  check("fine", "#!/bin/sh\necho fine", "", "200ms");
  Agent a(dir_, opts());
  ASSERT_TRUE(eventually([&] { return !linesFor("ostrell-self").empty(); }, 10s));

  // The socket's line stays readable; a typo further down breaks the file.
  dir_.write("ostrell.conf", good + "Sever = = \"typo\"\n");
  a.signal(SIGHUP);
  ASSERT_TRUE(a.waitFor("daemon.Config.Run: Received error when reloading: ", 1, 5s));
  // Counted after the failure is logged, so the growth shows checks still reporting after it.
  const size_t fine = linesFor("fine").size();
  EXPECT_TRUE(eventually([&] { return linesFor("fine").size() >= fine + 2; }, 5s));
  auto r = status({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr(dir_.file("ostrell.conf") + ": warning: the file has errors, so a start or reload "
                                                           "would fail: "));
  EXPECT_THAT(r.err, HasSubstr("asking the agent at " + socket() + " (the ControlSocket the file names)"));
  EXPECT_THAT(r.out, HasSubstr("reloads: 0 done, 1 failed"));
  EXPECT_THAT(r.out, HasSubstr("the last reload failed: " + dir_.file("ostrell.conf")));
  // `why` is only the beginning of the reason, so the rest of the message may vary. The two calls
  // use different beginnings, so a warning left from the first failure cannot satisfy the second.
  auto warned = [&](const std::string& why) {
    return eventually(
        [&] {
          for (const auto& l : linesFor("ostrell-self"))
            if (l.find(";ostrell-self;1;OSTRELL WARNING - the last reload failed: " + why) != std::string::npos)
              return true;
          return false;
        },
        10s);
  };
  EXPECT_TRUE(warned(dir_.file("ostrell.conf")));

  // A good agent file, but a definition that does not load.
  dir_.write("ostrell.conf", good);
  // The agent file is good again, yet one unreadable definition still makes the reload count as
  // failed, which brings the total to 2.
  dir_.write("checks/bad.json", "{ not json");
  a.signal(SIGHUP);
  ASSERT_TRUE(a.waitFor("daemon.Config.reload: 1 check definition file did not load: ", 1, 5s));
  r = status({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, HasSubstr("reloads: 0 done, 2 failed"));
  // The line fits the terminal's 100 columns, so the file's name may be cut.
  EXPECT_THAT(r.out, HasSubstr("the last reload failed: 1 check definition file did not load: " + dir_.path()));
  EXPECT_TRUE(warned("1 check definition file did not load: "));

  std::filesystem::remove(dir_.file("checks/bad.json"));
  a.signal(SIGHUP);
  // Waits for the second such line, as occurrences are counted over the whole log and an earlier
  // one must not pass for this reload.
  ASSERT_TRUE(a.waitFor("daemon.Config.Run: Reloaded the configuration from '", 2, 5s));
  auto j = json();
  EXPECT_EQ(j["agent"]["reloads_done"], 1);
  EXPECT_EQ(j["agent"]["reloads_failed"], 2);
  // A good reload clears the current failure, but the record of the last one stays.
  EXPECT_TRUE(j["agent"]["reload_failing"].is_null());
  EXPECT_FALSE(j["agent"]["last_reload_failure"].is_null());
  // Waits for two more results, since the first may have been on its way already when the lines
  // were counted; the last one then reflects the good reload.
  const size_t self = linesFor("ostrell-self").size();
  ASSERT_TRUE(eventually([&] { return linesFor("ostrell-self").size() >= self + 2; }, 10s));
  EXPECT_THAT(linesFor("ostrell-self").back(), HasSubstr(";ostrell-self;0;OSTRELL OK - "));
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait(10s), 0);
}

// With the agent file broken where TOML cannot read the socket's key, and
// none named: the default socket is asked, and the answer says so.
TEST_F(StatusTest, ABrokenAgentFileWithoutTheKeyAsksTheDefaultSocket) {
  // No agent is started here, so only the message naming the socket is checked, not the exit
  // status.
  dir_.write("ostrell.conf", "this is = = not toml\n");
  auto r = status({});
  EXPECT_THAT(r.err, HasSubstr("asking the agent at /run/ostrell/control.sock (the default socket)"));
}

}  // namespace
}  // namespace ostrell::e2e
