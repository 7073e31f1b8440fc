#pragma once
// A private Icinga 2 core with its REST API, for tests: Debian's real
// `icinga2 daemon` in the foreground on a temporary directory of its own
// (configuration, data, logs, state: nothing under /etc/icinga2 or
// /var/lib/icinga2 is touched), its API listener on 127.0.0.1 at a free
// port, a CA of the test's own that signed the core's certificate and a
// client certificate, a second CA with a client certificate of the same name
// (which the core must refuse), an API user with a password, and an API
// user by certificate name. stop() ends the core by its PID and removes
// the directory.
//
//   auto core = Icinga2Api::start({.services = {"disk"}});
//   ... POST https://127.0.0.1:core->port()/v1/actions/process-check-result ...
//   auto last = core->lastCheckResult("agent-host!disk");

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace ostrell::testing {

class Icinga2Api {
 public:
  struct Options {
    std::string host = "agent-host";               // a host object the agent reports for
    std::vector<std::string> services = {"disk"};  // its passive services
    // What the agent's API users may do (Icinga's permissions, as written
    // in its configuration language).
    std::string permissions = R"(["actions/process-check-result", "objects/create/service"])";
    uint16_t port = 0;  // 0: a free port; else this one (a core back after an outage)
    // The API users' password; empty: a random one. Two cores of one
    // zone given the same take the same agent.
    std::string password = {};
    // More of the core's configuration, in its language (another host).
    std::string extra = {};
  };

  // Starts the core and waits until its API answers for the host. Null on
  // failure, reported through a GoogleTest failure.
  static std::unique_ptr<Icinga2Api> start(Options opts);
  static std::unique_ptr<Icinga2Api> start() { return start(Options{}); }
  ~Icinga2Api();
  Icinga2Api(const Icinga2Api&) = delete;
  Icinga2Api& operator=(const Icinga2Api&) = delete;

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }

  // The core's node name, which its certificate carries.
  static constexpr const char* kNodeName = "icinga-test-master";
  // A service of the host whose result goes stale: its ttl passed, the
  // core runs its command, which reports UNKNOWN with kStaleOutput.
  static constexpr const char* kFreshService = "fresh";
  static constexpr const char* kStaleOutput = "No passive check result received";
  // The template a missing service may be made from.
  static constexpr const char* kTemplate = "ostrell-passive";
  std::string host;

  // Files under dir(), PEM: the CA that signed the core's certificate; a
  // client certificate (CN clientName) and its key signed by it; the same
  // from another CA.
  std::string caFile, clientCert, clientKey, otherCaClientCert, otherCaClientKey;
  // A CA that signed nothing of the core's.
  std::string otherCaFile;
  static constexpr const char* kClientName = "ostrell-agent";
  // The API user with a password.
  std::string user = "ostrell";
  std::string password;
  // An API user with the same password that may send results but create
  // nothing.
  std::string limitedUser = "ostrell-limited";

  // GET /v1/objects/services (or hosts, for a name without '!') as the
  // fixture's own user: the object's attrs, or nothing when the core does
  // not know it.
  std::optional<nlohmann::json> object(const std::string& name) const;
  // The object's last_check_result, null when it has none.
  nlohmann::json lastCheckResult(const std::string& name) const;
  // Waits until the object's last check result satisfies `done`.
  bool waitLastCheckResult(const std::string& name, const std::function<bool(const nlohmann::json&)>& done,
                           std::chrono::milliseconds limit) const;
  // The core's event stream of check results (POST /v1/events, type
  // CheckResult) for `seconds`, as the fixture's user: one JSON object per
  // result the core processed meanwhile, in the order it processed them.
  // Blocks; run it on a thread of its own beside what sends the results.
  std::vector<nlohmann::json> checkResultEvents(int seconds) const;
  // What the core wrote on its standard output and error so far.
  std::string coreLog() const;
  // Ends the core (SIGTERM, SIGKILL after 15 s) and, with `keepDir` false,
  // removes the directory. Safe to call more than once.
  void stop(bool keepDir = false);
  // Kills the core at once (SIGKILL to its worker, the worker's helpers
  // and the umbrella), as a machine that dies; the directory stays until
  // stop().
  void kill();

 private:
  Icinga2Api() = default;
  bool makeFiles(const Options& opts);
  bool launch();
  bool ready(std::chrono::milliseconds limit);
  // GET `path` as the fixture's user: the status and body.
  std::pair<long, std::string> get(const std::string& path) const;

  std::string dir_;
  std::string conf_;
  std::string logFile_;
  std::string adminPassword_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace ostrell::testing
