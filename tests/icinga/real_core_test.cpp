// The API client against Debian's real Icinga 2, started per test on a
// temporary directory: delivery with both kinds of credentials (read back
// through GET /v1/objects/services), an unknown service, creation from a
// template, refusals, the core's certificate judged, kept-open connections
// and failover between endpoints.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <fstream>
#include <sstream>

#include "helpers.h"
#include "icinga/client.h"
#include "support/icinga2_api.h"
#include "support/scoped_env.h"

namespace ostrell::icinga {
namespace {

using ostrell::testing::Icinga2Api;
using namespace std::chrono_literals;

// Drives the client against a live core and then asks the core what it stored, so a delivery is
// judged from both ends. The fixture starts a core for each of its tests; settingsFor and tlsFor
// turn its port, files and the chosen credentials into client settings, and test::run carries a
// coroutine to its end on the shared io_context. Clients are locals of the test bodies, so they
// are gone before the io_context and the core. The last test stands outside the fixture because it
// needs its own permissions and a second host.
std::string readFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The first two kinds are accepted by the core; the other two reach it and are answered with 401.
enum class Creds { Password, Certificate, WrongPassword, OtherCaCertificate };

std::shared_ptr<TlsSettings> tlsFor(const Icinga2Api& core, Creds c) {
  auto t = std::make_shared<TlsSettings>();
  // Set for all kinds of credentials, because the client judges the core's certificate however it
  // proves itself.
  t->caPem = readFile(core.caFile);
  switch (c) {
    case Creds::Password:
      t->user = core.user, t->password = core.password;
      break;
    case Creds::WrongPassword:
      // The user stays a real one, so the refusal can only be about the password.
      t->user = core.user, t->password = core.password + "x";
      break;
    case Creds::Certificate:
      t->certPem = readFile(core.clientCert), t->keyPem = readFile(core.clientKey);
      break;
    case Creds::OtherCaCertificate:
      // caPem above is still the core's own CA, so the client accepts the server. The foreign
      // client certificate does not break the handshake either: the refusal arrives as an HTTP
      // answer.
      t->certPem = readFile(core.otherCaClientCert), t->keyPem = readFile(core.otherCaClientKey);
      break;
  }
  return t;
}

// Dials the loopback address but expects the certificate to carry the core's node name, so the two
// are set apart.
ClientSettings settingsFor(const Icinga2Api& core, Creds c) {
  ClientSettings s;
  s.endpoints = {{"127.0.0.1", core.port()}};
  s.serverName = Icinga2Api::kNodeName;
  s.tls = tlsFor(core, c);
  s.limits.connect = 5s;
  s.limits.whole = 10s;
  return s;
}

// Seconds since the epoch with a fraction, the unit of execution_start and execution_end. Near
// 1.7e9 a double still resolves well under a microsecond.
double now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// Members are destroyed in reverse order: the io_context first, then the core, then the
// environment setting, which was already in place when SetUp started the core.
class RealCore : public ::testing::Test {
 protected:
  void SetUp() override {
    core = Icinga2Api::start({.host = "agent-host", .services = {"disk", "load"}});
    // A fatal failure in SetUp keeps the test body from running, so the tests may dereference core
    // without a check of their own.
    ASSERT_TRUE(core);
  }
  // No proxy of the machine's stands between the test and its core.
  ostrell::testing::ScopedEnv noProxy{"no_proxy", "127.0.0.1"};
  std::unique_ptr<Icinga2Api> core;
  asio::io_context io;
};

TEST_F(RealCore, DeliversWithPasswordAndCertificateAndTheCoreHoldsEveryField) {
  for (Creds c : {Creds::Password, Creds::Certificate}) {
    SCOPED_TRACE(c == Creds::Password ? "password" : "certificate");
    Client client(io.get_executor(), settingsFor(*core, c));
    // The times lie in the past and carry a fraction, to show that the core keeps the sent times
    // and not its own. With now() at 1000.7, start is 969.75 and end 971.25.
    const double start = std::floor(now()) - 30.25, end = start + 1.5;
    // Both passes send to the same service, so the ttl differs: a second result that got lost
    // would leave 300 behind and fail the check below.
    const int64_t ttl = c == Creds::Password ? 300 : 600;
    // Metrics stand on the first and the third line; the core must end up with one list of three
    // and a text free of bars.
    CheckResult r{
        "agent-host", "disk", 1,   "DISK WARNING - free 10% | '/ free'=10%;20;10 /var=5GB\nlong one\nlong two | x=1",
        "agent-host", start,  end, ttl};
    Answer a = test::run(io, client.processCheckResult(r));
    ASSERT_EQ(outcomeName(a.outcome), "delivered") << a.text;
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.text, "Successfully processed check result for object 'agent-host!disk'.");
    EXPECT_EQ(a.endpoint, "https://127.0.0.1:" + std::to_string(core->port()));

    nlohmann::json last = core->lastCheckResult("agent-host!disk");
    // A null means that the core holds no result; stopping here keeps the lookups below off a null
    // value.
    ASSERT_FALSE(last.is_null());
    EXPECT_EQ(last["output"], "DISK WARNING - free 10%\nlong one\nlong two");
    EXPECT_EQ(last["performance_data"], nlohmann::json::parse(R"(["'/ free'=10%;20;10", "/var=5GB", "x=1"])"));
    EXPECT_EQ(last["check_source"], "agent-host");
    EXPECT_EQ(last["state"], 1);
    // The times travel through JSON text on the way in and on the way back, so a millisecond of
    // difference is allowed.
    EXPECT_NEAR(last["execution_start"].get<double>(), start, 0.001);
    EXPECT_NEAR(last["execution_end"].get<double>(), end, 0.001);
    EXPECT_EQ(last["ttl"], ttl);
  }
}

// With no result after the ttl, the core runs the service's own command:
// an agent that stops leaves its services UNKNOWN on their own.
TEST_F(RealCore, AResultGoesStaleAfterItsTtl) {
  Client client(io.get_executor(), settingsFor(*core, Creds::Password));
  const std::string name = std::string("agent-host!") + Icinga2Api::kFreshService;
  // The ttl is 2 seconds, short enough for the test to outwait and long enough for the next check
  // to read the fresh output first.
  CheckResult r{"agent-host", Icinga2Api::kFreshService, 0, "FRESH OK", "agent-host", now(), now(), 2};
  Answer a = test::run(io, client.processCheckResult(r));
  ASSERT_TRUE(a.delivered()) << a.text;
  EXPECT_EQ(core->lastCheckResult(name)["output"], "FRESH OK");
  // State 3 is UNKNOWN. Asking for the output as well ties the change to the service's own command
  // and not to some other result.
  EXPECT_TRUE(core->waitLastCheckResult(
      name, [](const nlohmann::json& j) { return j["state"] == 3 && j["output"] == Icinga2Api::kStaleOutput; }, 20s))
      << core->lastCheckResult(name).dump();
}

// Feeds the values of hostExitStatus straight to the core: code 1 gives 1, which it takes; code 2
// gives 2, which it refuses with 400; code 2 with the last argument true gives 1, which it takes
// again.
TEST_F(RealCore, HostResultsFollowTheHostRules) {
  Client client(io.get_executor(), settingsFor(*core, Creds::Password));
  // With no service name the result belongs to the host, so it is read back under "agent-host"
  // without a "!" part.
  CheckResult r{"agent-host", "", hostExitStatus(1, false, false), "PING CRITICAL", "agent-host", now() - 1, now(), 60};
  Answer a = test::run(io, client.processCheckResult(r));
  ASSERT_TRUE(a.delivered()) << a.text;
  EXPECT_EQ(core->lastCheckResult("agent-host")["output"], "PING CRITICAL");

  // Unreachable is refused by the core for a host; HostUnreachableAsDown
  // makes it down.
  r.exitStatus = hostExitStatus(2, false, false);
  a = test::run(io, client.processCheckResult(r));
  EXPECT_EQ(outcomeName(a.outcome), "invalid");
  EXPECT_EQ(a.text, "the core turned the result down (400): Invalid 'exit_status' for Host agent-host.");
  r.exitStatus = hostExitStatus(2, false, true);
  // A new text, so that the final check cannot be met by the first delivery, which is still
  // stored.
  r.output = "down now";
  a = test::run(io, client.processCheckResult(r));
  EXPECT_TRUE(a.delivered()) << a.text;
  EXPECT_EQ(core->lastCheckResult("agent-host")["output"], "down now");
}

// Walks the road of a missing service: the result meets a 404, create() makes the object, and the
// same result is sent again. The 404 has an outcome of its own, so a caller can tell it from a
// failed call and decide to create.
TEST_F(RealCore, AnUnknownServiceIsNoSuchObjectAndCreateMakesIt) {
  Client client(io.get_executor(), settingsFor(*core, Creds::Password));
  CheckResult r{"agent-host", "new-one", 0, "NEW OK | n=1", "agent-host", now() - 2, now() - 1, 120};
  Answer a = test::run(io, client.processCheckResult(r));
  EXPECT_EQ(outcomeName(a.outcome), "no such object");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.text, "No objects found.");
  // Sending a result must not bring the object into being as a side effect.
  EXPECT_FALSE(core->object("agent-host!new-one"));

  // The vars given here go on top of what the template sets; reading made_by back shows that they
  // arrived.
  a = test::run(io, client.create(r, {Icinga2Api::kTemplate}, {{"vars", {{"made_by", "ostrell"}}}}));
  ASSERT_TRUE(a.delivered()) << a.text;
  auto made = core->object("agent-host!new-one");
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)["vars"]["made_by"], "ostrell");

  // The creation does not replace the delivery: r is sent once more, and its output is looked for
  // only after that.
  a = test::run(io, client.processCheckResult(r));
  ASSERT_TRUE(a.delivered()) << a.text;
  EXPECT_EQ(core->lastCheckResult("agent-host!new-one")["output"], "NEW OK");

  // A second creation (another agent got there first) counts as made.
  a = test::run(io, client.create(r, {Icinga2Api::kTemplate}, nullptr));
  EXPECT_TRUE(a.delivered()) << a.text;
  EXPECT_EQ(a.text, "Object 'agent-host!new-one' already exists.");

  // A template the core does not know is the core's refusal, not a failed road.
  CheckResult other = r;
  other.service = "other";
  // Host and user are the ones that worked above, so the template alone is at fault. A 500 to this
  // creation counts as "invalid", whereas the scripted server's 500 to a check result counts as
  // "failed".
  a = test::run(io, client.create(other, {"no-such-template"}, nullptr));
  EXPECT_EQ(outcomeName(a.outcome), "invalid") << a.text;
  EXPECT_NE(a.text.find("the core could not make the object (500)"), std::string::npos) << a.text;
}

// Both kinds of bad credentials get the same 401 and the same words, so the answer does not tell
// which kind was wrong.
TEST_F(RealCore, WrongPasswordAndACertificateOfAnotherCaAreRefused) {
  static const struct {
    Creds creds;
    const char* text;
  } cases[] = {
      {Creds::WrongPassword,
       "the core refused the agent's credentials (401): Unauthorized. Please check your user credentials."},
      {Creds::OtherCaCertificate,
       "the core refused the agent's credentials (401): Unauthorized. Please check your user credentials."},
  };
  for (const auto& c : cases) {
    Client client(io.get_executor(), settingsFor(*core, c.creds));
    CheckResult r{"agent-host", "disk", 0, "OK", "agent-host", now(), now(), 60};
    Answer a = test::run(io, client.processCheckResult(r));
    EXPECT_EQ(outcomeName(a.outcome), "refused");
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.text, c.text);
  }
  // The core is fresh for this test and "disk" was sent nothing else, so a null here covers both
  // refused calls.
  EXPECT_TRUE(core->lastCheckResult("agent-host!disk").is_null());

  // A user without the permission to create is refused the creation; the
  // core words it as a path it does not know.
  ClientSettings s = settingsFor(*core, Creds::Password);
  // Changes a copy and swaps the pointer, leaving the settings that s.tls pointed to as they were.
  // The password is kept, as the limited user logs in with the same one.
  auto tls = std::make_shared<TlsSettings>(*s.tls);
  tls->user = core->limitedUser;
  s.tls = tls;
  Client limited(io.get_executor(), s);
  CheckResult r{"agent-host", "made-here", 0, "OK", "agent-host", now(), now(), 60};
  Answer a = test::run(io, limited.create(r, {Icinga2Api::kTemplate}, nullptr));
  EXPECT_EQ(outcomeName(a.outcome), "refused");
  // The same status means "no such object" for a check result but "refused" for a creation, so the
  // status alone does not settle the outcome.
  EXPECT_EQ(a.status, 404);
  // Only the beginning is fixed; what follows the colon is left open.
  EXPECT_EQ(a.text.rfind("the API user may not create objects of this type (404; objects/create/...): ", 0), 0u)
      << a.text;
  EXPECT_FALSE(core->object("agent-host!made-here"));
}

// The first row gives the client a wrong CA with the right name; the other two keep the right CA
// and change the name. The connection fails during the TLS handshake, before a result is sent.
TEST_F(RealCore, TheCoresCertificateMustComeFromTheCaAndCarryTheName) {
  static const struct {
    const char* name;
    bool otherCa;
    std::string serverName;
    const char* text;
  } cases[] = {
      {"another CA", true, Icinga2Api::kNodeName, "SSL peer certificate or SSH remote key was not OK"},
      {"the dialled address", false, "", "SSL peer certificate or SSH remote key was not OK"},
      {"another name", false, "someone-else", "SSL peer certificate or SSH remote key was not OK"},
  };
  for (const auto& c : cases) {
    ClientSettings s = settingsFor(*core, Creds::Password);
    s.serverName = c.serverName;
    auto tls = std::make_shared<TlsSettings>(*s.tls);
    if (c.otherCa) tls->caPem = readFile(core->otherCaFile);
    s.tls = tls;
    Client client(io.get_executor(), s);
    CheckResult r{"agent-host", "disk", 0, "OK", "agent-host", now(), now(), 60};
    Answer a = test::run(io, client.processCheckResult(r));
    // No HTTP answer was received, so this is "failed" and not "refused", which is kept for a core
    // that answered.
    EXPECT_EQ(outcomeName(a.outcome), "failed") << c.name;
    EXPECT_NE(a.text.find(c.text), std::string::npos) << c.name << ": " << a.text;
    // The text opens with the endpoint's address, which tells a reader with several endpoints
    // which one went wrong.
    EXPECT_EQ(a.text.rfind("https://127.0.0.1:" + std::to_string(core->port()) + ": ", 0), 0u) << a.text;
  }
  EXPECT_TRUE(core->lastCheckResult("agent-host!disk").is_null());
}

TEST_F(RealCore, ConnectionsStayOpenBetweenResults) {
  Client client(io.get_executor(), settingsFor(*core, Creds::Certificate));
  // Counts the core's log lines for new connections. Stepping at by one after a hit moves the
  // search on; without it the same line would be found for ever.
  auto connections = [&] {
    const std::string log = core->coreLog();
    size_t n = 0;
    for (size_t at = 0; (at = log.find("New client connection", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  // The log may already hold connections from before this client, so only the growth is compared.
  const size_t before = connections();
  for (int i = 0; i < 20; ++i) {
    // Odd numbers go to "disk" and even ones to "load", so the last result, number 19, is the one
    // "disk" must hold at the end.
    CheckResult r{"agent-host", i % 2 ? "disk" : "load", 0, "OK " + std::to_string(i), "agent-host", now(), now(), 60};
    Answer a = test::run(io, client.processCheckResult(r));
    ASSERT_TRUE(a.delivered()) << i << ": " << a.text;
  }
  // Counted before lastCheckResult is asked below, since a query to the core could add a
  // connection of its own to the log.
  EXPECT_EQ(connections() - before, 1u) << "one connection carried every result";
  // An idle connection waits in libcurl's cache, unwatched by the loop.
  EXPECT_EQ(client.http().inFlight(), 0u);
  EXPECT_EQ(client.http().socketsWatched(), 0u);
  EXPECT_EQ(core->lastCheckResult("agent-host!disk")["output"], "OK 19");
}

TEST_F(RealCore, AFailedEndpointGivesWayToTheNext) {
  ClientSettings s = settingsFor(*core, Creds::Password);
  // Nothing listens on 127.0.0.2 at the core's port.
  s.endpoints = {{"127.0.0.2", core->port()}, {"127.0.0.1", core->port()}};
  Client client(io.get_executor(), s);
  CheckResult r{"agent-host", "disk", 2, "CRIT", "agent-host", now(), now(), 60};
  Answer a = test::run(io, client.processCheckResult(r));
  ASSERT_TRUE(a.delivered()) << a.text;
  EXPECT_EQ(a.endpoint, "https://127.0.0.1:" + std::to_string(core->port()));
  // Positions count from 0, so 1 is the second endpoint, the one that answered.
  EXPECT_EQ(client.at(), 1u);
  // It stays on the one that answers.
  r.output = "CRIT again";
  a = test::run(io, client.processCheckResult(r));
  ASSERT_TRUE(a.delivered()) << a.text;
  EXPECT_EQ(client.at(), 1u);

  // With the core gone every endpoint fails, and the answer says why.
  core->stop();
  a = test::run(io, client.processCheckResult(r));
  EXPECT_EQ(outcomeName(a.outcome), "failed");
  // This is libcurl's own wording for a refused connection; matching part of the text leaves room
  // for the endpoint's address around it.
  EXPECT_NE(a.text.find("Couldn't connect to server"), std::string::npos) << a.text;
}

// The API user of README's "Icinga 2 sites", with the least permissions:
// results for its own host's objects only, and (for CreateMissing)
// services created only on its own host. The core takes the text as
// written (it starts), and holds the user to it where it reads a filter.
TEST(LeastPermissions, TheReadmesApiUserMaySendAndCreateForItsOwnHostOnly) {
  // This text becomes part of the core's configuration, so a syntax error in it would keep the
  // core from starting and end the test at the first assertion.
  const std::string permissions = R"([
    {
      permission = "actions/process-check-result"
      filter = {{ host.name == "agent-host" }}
    },
    {
      permission = "objects/create/service"
      filter = {{ host.name == "agent-host" }}
    },
  ])";
  // The extra objects give "other-host" a service that is also called "disk", so the two results
  // below differ in their host alone.
  auto core = Icinga2Api::start({.host = "agent-host",
                                 .services = {"disk"},
                                 .permissions = permissions,
                                 .extra = "object Host \"other-host\" {\n  check_command = \"passive\"\n"
                                          "  enable_active_checks = false\n}\n"
                                          "object Service \"disk\" {\n  import \"ostrell-passive\"\n"
                                          "  host_name = \"other-host\"\n}\n"});
  ASSERT_TRUE(core);
  ostrell::testing::ScopedEnv noProxy{"no_proxy", "127.0.0.1"};
  asio::io_context io;
  Client client(io.get_executor(), settingsFor(*core, Creds::Password));
  CheckResult own{"agent-host", "disk", 0, "OK", "agent-host", now() - 1, now(), 120};
  Answer a = test::run(io, client.processCheckResult(own));
  EXPECT_TRUE(a.delivered()) << a.text;
  CheckResult other{"other-host", "disk", 0, "OK", "agent-host", now() - 1, now(), 120};
  a = test::run(io, client.processCheckResult(other));
  // The filter hides the foreign service: the outcome is the one for a service that does not
  // exist, not "refused".
  EXPECT_EQ(outcomeName(a.outcome), "no such object") << a.text;
  EXPECT_TRUE(core->lastCheckResult("other-host!disk").is_null());

  CheckResult fresh{"agent-host", "new", 0, "OK", "agent-host", now() - 1, now(), 120};
  a = test::run(io, client.create(fresh, {Icinga2Api::kTemplate}, nullptr));
  EXPECT_TRUE(a.delivered()) << a.text;
  EXPECT_TRUE(core->object("agent-host!new"));
  CheckResult elsewhere{"other-host", "new", 0, "OK", "agent-host", now() - 1, now(), 120};
  // Icinga 2 reads no filter of objects/create: the user may make a
  // service on another host, as README warns, yet never send it a result.
  a = test::run(io, client.create(elsewhere, {Icinga2Api::kTemplate}, nullptr));
  EXPECT_TRUE(a.delivered()) << a.text;
  EXPECT_TRUE(core->object("other-host!new"));
  // The object now exists, as the check above shows, so this outcome comes from the filter on
  // process-check-result and not from a missing service.
  a = test::run(io, client.processCheckResult(elsewhere));
  EXPECT_EQ(outcomeName(a.outcome), "no such object") << a.text;
}

}  // namespace
}  // namespace ostrell::icinga
