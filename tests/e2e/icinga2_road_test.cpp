// The real agent with [Icinga2] against Debian's real Icinga 2: a check's
// results go straight into the core through its API (no NSCA-NG, no PSK in
// the agent file), and `ostrell status` shows the API as the destination
// with the endpoint in use.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "agent.h"
#include "support/icinga2_api.h"
#include "support/run_program.h"
#include "test_paths.h"

namespace ostrell::e2e {
namespace {

using namespace std::chrono_literals;
using ostrell::testing::Icinga2Api;

// Reads through the stream buffer, so newlines and spaces come back unchanged; a file that cannot
// be opened gives an empty string rather than an error.
std::string readText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(Icinga2Road, ResultsGoToTheCoreAndStatusShowsTheEndpointInUse) {
  // The names tie three places together: the host equals NscaNgID and the service equals the
  // check's name, which is why the result is looked up as "e2ehost!disk".
  auto core = Icinga2Api::start({.host = "e2ehost", .services = {"disk"}});
  ASSERT_TRUE(core);
  TempDir dir;
  dir.write("icinga2-password", core->password + "\n", 0600);
  // The pipe separates text from performance data: "DISK OK | free=90%" must reach the core as the
  // output "DISK OK" and the list ["free=90%"].
  dir.write("bin/disk", "#!/bin/sh\necho 'DISK OK | free=90%'\n", 0755);
  dir.write("checks/disk.json", fmt::format(R"({{"name": "disk", "type": "service", "exe": "{}", "delay": "300ms"}})",
                                            dir.file("bin/disk")));
  const std::string url = fmt::format("https://127.0.0.1:{}", core->port());
  // The endpoint is addressed by IP, so the node's name is given separately as ServerName. The
  // status command below reads this same file and thereby the same ControlSocket.
  dir.write(
      "ostrell.conf",
      fmt::format("NscaNgID = \"e2ehost\"\nConfDir = \"{}\"\nControlSocket = \"{}\"\n[Icinga2]\n"
                  "Endpoints = [\"{}\"]\nCA = \"{}\"\nServerName = \"{}\"\nUser = \"{}\"\nPasswordFile = \"{}\"\n",
                  dir.file("checks"), dir.file("ctl/control.sock"), url, core->caFile, Icinga2Api::kNodeName,
                  core->user, dir.file("icinga2-password")));
  Agent a(dir, {dir.file("ostrell.conf"), false, ""});
  // Until a first result exists the value is null and cannot be indexed by key, hence the null
  // test before the output is compared.
  ASSERT_TRUE(core->waitLastCheckResult(
      "e2ehost!disk", [](const nlohmann::json& r) { return !r.is_null() && r["output"] == "DISK OK"; }, 20s))
      << core->coreLog();
  // This may already be a later run than the one that ended the wait; the script prints the same
  // text each time, so the expectations hold for either.
  const nlohmann::json last = core->lastCheckResult("e2ehost!disk");
  EXPECT_EQ(last["performance_data"], nlohmann::json::parse(R"(["free=90%"])"));
  EXPECT_EQ(last["check_source"], "e2ehost");
  EXPECT_EQ(last["ttl"], 60);  // the freshness floor for a check of 300ms

  nlohmann::json j;
  // The core can hold the result before the agent has recorded the delivery, so status is polled.
  // Parsing without exceptions turns bad output into a non-object, which counts as "not yet". The
  // size test must precede [0], and `j` lives outside the lambda so that the checks below and the
  // failure message see the last answer.
  ASSERT_TRUE(eventually(
      [&] {
        auto r = testing::runProgram({.argv = {OSTRELL_BINARY, "-c=" + dir.file("ostrell.conf"), "status", "--json"}});
        if (r.status != 0) return false;
        j = nlohmann::json::parse(r.out, nullptr, false);
        return j.is_object() && j["destinations"].size() == 1 && !j["destinations"][0]["last_delivery"].is_null();
      },
      15s))
      << j.dump(2);
  EXPECT_EQ(j["destinations"][0]["servers"], url);
  EXPECT_EQ(j["destinations"][0]["server"], url);
  for (const auto& c : j["checks"])
    if (c["name"] == "disk") {
      EXPECT_EQ(c["outcome"], "delivered");
    }
}

// Credentials the core refuses (a wrong password, a client certificate
// from another CA): `ostrell status` shows per destination what was
// refused, how often, and the core's reason.
TEST(Icinga2Road, StatusShowsWhatTheCoreRefusedAndWhy) {
  auto core = Icinga2Api::start({.host = "e2ehost", .services = {"disk"}});
  ASSERT_TRUE(core);
  // Both passes share one core but have their own directory and agent, so a result accepted in
  // either pass would show up in the null check at the end.
  for (bool certificate : {false, true}) {
    SCOPED_TRACE(certificate ? "certificate from another CA" : "wrong password");
    TempDir dir;
    dir.write("icinga2-password", core->password + "wrong\n", 0600);
    dir.write("client.key", readText(core->otherCaClientKey), 0600);
    dir.write("bin/disk", "#!/bin/sh\necho 'DISK OK'\n", 0755);
    dir.write("checks/disk.json", fmt::format(R"({{"name": "disk", "type": "service", "exe": "{}", "delay": "300ms"}})",
                                              dir.file("bin/disk")));
    const std::string url = fmt::format("https://127.0.0.1:{}", core->port());
    // Exactly one way to log in is configured per pass. The files for both are written each time,
    // but the unused ones are never referenced.
    const std::string creds =
        certificate
            ? fmt::format("Certificate = \"{}\"\nKey = \"{}\"\n", core->otherCaClientCert, dir.file("client.key"))
            : fmt::format("User = \"{}\"\nPasswordFile = \"{}\"\n", core->user, dir.file("icinga2-password"));
    dir.write(
        "ostrell.conf",
        fmt::format("NscaNgID = \"e2ehost\"\nConfDir = \"{}\"\nControlSocket = \"{}\"\n[Icinga2]\n"
                    "Endpoints = [\"{}\"]\nCA = \"{}\"\nServerName = \"{}\"\n{}",
                    dir.file("checks"), dir.file("ctl/control.sock"), url, core->caFile, Icinga2Api::kNodeName, creds));
    Agent a(dir, {dir.file("ostrell.conf"), false, ""});
    nlohmann::json j;
    // Waits for the "refused" key itself to appear, since a destination can be listed before the
    // first attempt was turned down.
    ASSERT_TRUE(eventually(
        [&] {
          auto r =
              testing::runProgram({.argv = {OSTRELL_BINARY, "-c=" + dir.file("ostrell.conf"), "status", "--json"}});
          if (r.status != 0) return false;
          j = nlohmann::json::parse(r.out, nullptr, false);
          return j.is_object() && j["destinations"].size() == 1 && j["destinations"][0].contains("refused");
        },
        15s))
        << j.dump(2);
    // Through a const reference, [] must not be used on a key that is absent. That is why
    // "rejected" is tested with contains, while "last_delivery" has to be present and null.
    const nlohmann::json& d = j["destinations"][0];
    EXPECT_EQ(d["server"], url);
    EXPECT_GE(d["refused"].get<int>(), 1);
    EXPECT_FALSE(d.contains("rejected"));
    EXPECT_TRUE(d["last_delivery"].is_null());
    // Only the prefix is compared, because the text after the colon is the core's own reason.
    EXPECT_TRUE(d["last_refusal"].get<std::string>().starts_with(
        "check 'disk': the core refused the agent's credentials (401): "))
        << d;
    auto text = testing::runProgram({.argv = {OSTRELL_BINARY, "-c=" + dir.file("ostrell.conf"), "status"}});
    EXPECT_NE(text.out.find(" refused"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("  last refused "), std::string::npos) << text.out;
    // Asks the core itself, independently of what the agent reports, that no result got through.
    EXPECT_TRUE(core->lastCheckResult("e2ehost!disk").is_null());
  }
}

}  // namespace
}  // namespace ostrell::e2e
