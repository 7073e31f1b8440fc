/*
 * Runs a private Icinga 2 core in a temporary directory, with its own certificates and
 * configuration, and queries it over its HTTPS API. start drives this: makeFiles runs once, then
 * each attempt writes a port into the configuration, spawns the daemon with launch and polls with
 * ready until the API answers. get sends a request through curl, and object, lastCheckResult and
 * waitLastCheckResult build on it in turn, while checkResultEvents makes its own curl call. A pid_
 * of -1 means no child to reap and an empty dir_ means no directory to delete, so stop can run
 * repeatedly.
 */
#include "icinga2_api.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "support/cstrings.h"
#include "support/run_program.h"

extern char** environ;

namespace ostrell::testing {
namespace {

constexpr const char* kCoreBinary = "/usr/sbin/icinga2";
constexpr const char* kOpenssl = "/usr/bin/openssl";
constexpr const char* kCurl = "/usr/bin/curl";

std::string randomText() {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  std::string s;
  // sizeof counts the terminating NUL, so one less keeps it out of the text and leaves 62
  // characters to pick from.
  for (int i = 0; i < 24; ++i) s += alphabet[rd() % (sizeof(alphabet) - 1)];
  return s;
}

// Binding to port 0 makes the kernel choose a free port, which getsockname then reports. The
// socket is closed before the core binds, so another process can take the port in between, and
// start therefore makes more than one attempt. Returns 0 when no port could be had.
uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// A string in Icinga's configuration language.
std::string dsl(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // An unescaped quote would end the string early and a backslash would start an escape: a"b
    // comes out as "a\"b".
    if (c == '"' || c == '\\' || c == '$') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Runs one openssl command in `cwd`, so that leaf and caPair can name their key and certificate
// files relative to it. A non-zero status fails the test with openssl's error output.
bool run(std::vector<std::string> argv, const std::string& cwd) {
  ProgramOutcome o = runProgram({.argv = std::move(argv), .env = {}, .cwd = cwd, .limit = std::chrono::seconds(30)});
  if (o.status != 0) ADD_FAILURE() << "openssl failed (" << o.status << "): " << o.err;
  return o.status == 0;
}

// An EC key and a certificate for `cn` signed by the CA `ca` (its .crt and
// .key), with the name as a DNS subject alternative name too.
bool leaf(const std::string& dir, const std::string& ca, const std::string& cn, const std::string& out) {
  const std::string ext = dir + "/" + out + ".ext";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // openssl reads it.
  std::ofstream(ext) << "subjectAltName=DNS:" << cn << "\nbasicConstraints=CA:FALSE\n";
  // The first command makes the key and a signing request, the second has the CA sign it, and a
  // failure stops the chain. Masking the random serial to 31 bits keeps it from being negative.
  return run({kOpenssl, "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
              out + ".key", "-out", out + ".csr", "-subj", "/CN=" + cn},
             dir) &&
         run({kOpenssl, "x509", "-req", "-in", out + ".csr", "-CA", ca + ".crt", "-CAkey", ca + ".key", "-set_serial",
              std::to_string(std::random_device{}() & 0x7fffffff), "-days", "2", "-out", out + ".crt", "-extfile", ext},
             dir) &&
         ::chmod((dir + "/" + out + ".key").c_str(), 0600) == 0;
}

bool caPair(const std::string& dir, const std::string& name, const std::string& cn) {
  return run({kOpenssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", name + ".key", "-out", name + ".crt", "-days", "2", "-subj", "/CN=" + cn},
             dir);
}

std::string readAll(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The PIDs of a process's children (the core's worker under its umbrella).
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  // The kernel lists children per thread, and this reads the list of the main thread, whose ID
  // equals the PID. If the process is gone the file does not open and the result is empty.
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t c;
  while (f >> c) out.push_back(c);
  return out;
}

}  // namespace

std::unique_ptr<Icinga2Api> Icinga2Api::start(Options opts) {
  std::unique_ptr<Icinga2Api> core(new Icinga2Api());
  char tmpl[] = "/tmp/ostrell-icinga2-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return nullptr;
  }
  core->dir_ = tmpl;
  if (!core->makeFiles(opts)) return nullptr;
  // A port given by the caller cannot be swapped for another, so it gets 50 attempts with a 200 ms
  // pause after each failed one, time for an earlier user to release it. Otherwise there are 3
  // attempts, each with a newly chosen port.
  for (int attempt = 0; attempt < (opts.port ? 50 : 3); ++attempt) {
    core->port_ = opts.port ? opts.port : freePort();
    if (core->port_ == 0) continue;
    // The port is in the configuration.
    std::string conf = readAll(core->conf_);
    const std::string mark = "bind_port = ";
    size_t at = conf.find(mark);
    size_t end = conf.find('\n', at);
    // Replaces whatever stands between the mark and the end of its line. The first attempt turns
    // "bind_port = 0" into, say, "bind_port = 40123", and a later attempt replaces 40123 in the
    // same way.
    conf.replace(at + mark.size(), end - at - mark.size(), std::to_string(core->port_));
    std::ofstream(core->conf_) << conf;
    if (core->launch() && core->ready(std::chrono::seconds(60))) return core;
    // The directory stays, because the next attempt uses the same certificates and configuration.
    core->stop(true);
    if (opts.port) ::usleep(200000);
  }
  // The log must be read before stop, which deletes the directory it lies in.
  ADD_FAILURE() << "icinga2 did not start; its output:\n" << core->coreLog();
  core->stop();
  return nullptr;
}

bool Icinga2Api::makeFiles(const Options& opts) {
  host = opts.host;
  password = opts.password.empty() ? randomText() : opts.password;
  // The fixture's own queries log in with this separate password, so they work whatever
  // permissions the test gives `user`.
  adminPassword_ = randomText();
  for (const char* d : {"etc", "data", "data/certs", "log", "cache", "spool", "run", "pki"})
    std::filesystem::create_directories(dir_ + "/" + d);
  const std::string pki = dir_ + "/pki";
  // The core gets only the first CA's certificate. The other-client certificate carries the same
  // common name as the good one but is signed by the second CA, so a test can present a client
  // that differs only in its issuer.
  if (!caPair(pki, "ca", "Ostrell Test CA") || !caPair(pki, "other-ca", "Ostrell Other CA") ||
      !leaf(pki, "ca", kNodeName, "node") || !leaf(pki, "ca", kClientName, "client") ||
      !leaf(pki, "other-ca", kClientName, "other-client"))
    return false;
  namespace fs = std::filesystem;
  const std::string certs = dir_ + "/data/certs/";
  // ApiListener looks in DataDir/certs for ca.crt and for a certificate and key named after
  // NodeName, so the copies must have exactly these names.
  fs::copy_file(pki + "/ca.crt", certs + "ca.crt");
  fs::copy_file(pki + "/node.crt", certs + kNodeName + ".crt");
  fs::copy_file(pki + "/node.key", certs + kNodeName + ".key");
  caFile = pki + "/ca.crt";
  otherCaFile = pki + "/other-ca.crt";
  clientCert = pki + "/client.crt";
  clientKey = pki + "/client.key";
  otherCaClientCert = pki + "/other-client.crt";
  otherCaClientKey = pki + "/other-client.key";

  conf_ = dir_ + "/etc/icinga2.conf";
  logFile_ = dir_ + "/core.log";
  std::ofstream f(conf_);
  // The port is written as 0 here and filled in by start, which looks for the first "bind_port = "
  // in the file.
  f << "const NodeName = " << dsl(kNodeName) << "\n"
    << "const ZoneName = \"master\"\n"
    << "object Endpoint NodeName { }\n"
    << "object Zone ZoneName { endpoints = [ NodeName ] }\n"
    << "object ApiListener \"api\" {\n  bind_host = \"127.0.0.1\"\n  bind_port = 0\n"
    << "  accept_config = false\n  accept_commands = false\n}\n"
    << "object ApiUser \"fixture\" { password = " << dsl(adminPassword_) << "; permissions = [ \"*\" ] }\n"
    << "object ApiUser " << dsl(user) << " { password = " << dsl(password) << "; permissions = " << opts.permissions
    << " }\n"
    << "object ApiUser " << dsl(limitedUser) << " { password = " << dsl(password)
    << "; permissions = [ \"actions/process-check-result\" ] }\n"
    << "object ApiUser \"by-certificate\" { client_cn = " << dsl(kClientName) << "; permissions = " << opts.permissions
    << " }\n"
    << "object CheckerComponent \"checker\" { }\n"
    << "object CheckCommand \"passive\" { command = [ \"/bin/true\" ] }\n"
    // The template library's stale stand-in, which the objects `export`
    // declares (and CreateMissing makes) run.
    << "object CheckCommand \"dummy\" { import \"dummy-check-command\" }\n"
    << "template Service " << dsl(kTemplate) << " {\n  check_command = \"passive\"\n  enable_active_checks = false\n}\n"
    << "object Host " << dsl(host) << " {\n  check_command = \"passive\"\n  enable_active_checks = false\n}\n";
  // Exit status 3 is UNKNOWN for a check plugin. The output stands in single quotes for the shell,
  // so kStaleOutput must not contain one. With max_check_attempts at 1, the first such result is
  // already a hard state.
  f << "object CheckCommand \"stale\" { command = [ \"/bin/sh\", \"-c\", "
    << dsl(std::string("echo '") + kStaleOutput + "'; exit 3") << " ] }\n"
    << "object Service " << dsl(kFreshService) << " {\n  host_name = " << dsl(host)
    << "\n  check_command = \"stale\"\n  enable_active_checks = true\n  check_interval = 1h\n  max_check_attempts = "
       "1\n}\n";
  // Goes in verbatim, so it must be valid Icinga configuration. It follows the template and the
  // host, which it can therefore refer to.
  f << opts.extra;
  for (const std::string& s : opts.services)
    f << "object Service " << dsl(s) << " {\n  import " << dsl(kTemplate) << "\n  host_name = " << dsl(host) << "\n}\n";
  return f.good();
}

bool Icinga2Api::launch() {
  // The core is told to run as the test's own user and group, so it has no need to change identity
  // and can use the directory, which mkdtemp opens to its owner alone. "root" stands in when the
  // ID has no name entry.
  struct passwd* pw = ::getpwuid(::geteuid());
  struct group* gr = ::getgrgid(::getegid());
  const std::string d = dir_;
  std::vector<std::string> args{kCoreBinary,
                                "daemon",
                                "-c",
                                conf_,
                                "-DConfigDir=" + d + "/etc",
                                "-DDataDir=" + d + "/data",
                                "-DLogDir=" + d + "/log",
                                "-DCacheDir=" + d + "/cache",
                                "-DSpoolDir=" + d + "/spool",
                                "-DInitRunDir=" + d + "/run",
                                "-DZonesDir=" + d + "/etc/zones.d",
                                "-DRunAsUser=" + std::string(pw ? pw->pw_name : "root"),
                                "-DRunAsGroup=" + std::string(gr ? gr->gr_name : "root"),
                                "-x",
                                "notice"};
  std::vector<char*> argv = cStrings(args);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, logFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // The agent's tests may block or ignore signals; the core gets defaults.
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setsigdefault(&at, &all);
  // Without these flags posix_spawn ignores the mask and the signal set stored above.
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = ::posix_spawn(&pid_, kCoreBinary, &fa, &at, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  if (rc != 0) {
    ADD_FAILURE() << "spawn " << kCoreBinary << ": " << std::strerror(rc);
    pid_ = -1;
    return false;
  }
  return true;
}

std::pair<long, std::string> Icinga2Api::get(const std::string& path) const {
  ProgramOutcome o =
      runProgram({.argv = {kCurl, "-sS", "--max-time", "10", "--noproxy", "*", "--cacert", caFile, "--resolve",
                           std::string(kNodeName) + ":" + std::to_string(port_) + ":127.0.0.1", "-u",
                           "fixture:" + adminPassword_, "-H", "Accept: application/json", "-w", "\n%{http_code}",
                           "https://" + std::string(kNodeName) + ":" + std::to_string(port_) + path},
                  .env = {},
                  .cwd = {},
                  .limit = std::chrono::seconds(15)});
  if (o.status != 0) return {0, o.err};
  // The -w option put the status on a line of its own after the body, so the last newline
  // separates them: "{}\n200" gives 200 and "{}". Newlines within the body do no harm.
  const size_t nl = o.out.rfind('\n');
  if (nl == std::string::npos) return {0, o.out};
  return {std::atol(o.out.c_str() + nl + 1), o.out.substr(0, nl)};
}

// The event stream has no end of its own, so --max-time cuts it off and the call takes about
// `seconds`. curl reports that as an error, which is why its status is not looked at. The outer
// limit is 5 seconds longer so that curl ends by itself and its output is kept.
std::vector<nlohmann::json> Icinga2Api::checkResultEvents(int seconds) const {
  ProgramOutcome o =
      runProgram({.argv = {kCurl, "-sS", "-N", "--max-time", std::to_string(seconds), "--noproxy", "*", "--cacert",
                           caFile, "--resolve", std::string(kNodeName) + ":" + std::to_string(port_) + ":127.0.0.1",
                           "-u", "fixture:" + adminPassword_, "-H", "Accept: application/json", "-X", "POST",
                           "https://" + std::string(kNodeName) + ":" + std::to_string(port_) +
                               "/v1/events?queue=ostrell-test&types=CheckResult"},
                  .env = {},
                  .cwd = {},
                  .limit = std::chrono::seconds(seconds + 5)});
  std::vector<nlohmann::json> out;
  std::istringstream lines(o.out);
  for (std::string line; std::getline(lines, line);) {
    // Parsing without exceptions turns a line cut off by the time limit into a discarded value,
    // which the is_object test drops.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

bool Icinga2Api::ready(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    // A core that exits, for example over a port in use, ends the wait at once. It has been reaped
    // here, so pid_ is cleared to keep stop from signalling it.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    // Finding the configured host shows that the configuration is loaded and that TLS and login
    // work. The limit is checked only between requests, so a slow request can overrun it.
    if (get("/v1/objects/hosts/" + host).first == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

std::optional<nlohmann::json> Icinga2Api::object(const std::string& name) const {
  // Icinga names a service "host!service", so "web!disk" is looked up as a service and "web" as a
  // host. The name goes into the URL unescaped.
  const bool service = name.find('!') != std::string::npos;
  auto [status, body] = get(std::string(service ? "/v1/objects/services/" : "/v1/objects/hosts/") + name);
  if (status != 200) return std::nullopt;
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.contains("results") || j["results"].empty()) return std::nullopt;
  return j["results"][0]["attrs"];
}

nlohmann::json Icinga2Api::lastCheckResult(const std::string& name) const {
  auto o = object(name);
  // An unknown object and one without the attribute both give JSON null, which waitLastCheckResult
  // treats as no result yet.
  if (!o || !o->contains("last_check_result")) return nullptr;
  return (*o)["last_check_result"];
}

bool Icinga2Api::waitLastCheckResult(const std::string& name, const std::function<bool(const nlohmann::json&)>& done,
                                     std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  // Looks at least once, even with a limit of zero.
  do {
    nlohmann::json r = lastCheckResult(name);
    if (!r.is_null() && done(r)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

std::string Icinga2Api::coreLog() const { return readAll(logFile_); }

// Ends the core at once, without a chance to shut down, and keeps the directory. The children and
// grandchildren are collected before any signal is sent, because once a parent dies its children
// are handed to another process and can no longer be found through it.
void Icinga2Api::kill() {
  if (pid_ <= 0) return;
  std::vector<pid_t> all;
  for (pid_t w : childrenOf(pid_)) {
    all.push_back(w);
    for (pid_t h : childrenOf(w)) all.push_back(h);
  }
  for (pid_t p : all) ::kill(p, SIGKILL);
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void Icinga2Api::stop(bool keepDir) {
  if (pid_ > 0) {
    // The worker under the umbrella takes a stop only from the umbrella;
    // it is killed by its PID if the umbrella cannot end it.
    std::vector<pid_t> workers = childrenOf(pid_);
    ::kill(pid_, SIGTERM);
    bool ended = false;
    // Allows up to 15 seconds, 150 rounds of 100 ms. waitpid returns 0 while the umbrella still
    // runs.
    for (int i = 0; i < 150 && !ended; ++i) {
      ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!ended) ::usleep(100000);
    }
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      for (pid_t w : workers) ::kill(w, SIGKILL);
    }
    pid_ = -1;
  }
  // Clearing dir_ makes a second call do nothing, as when start gives up and the destructor then
  // calls stop again. Errors while deleting are ignored.
  if (!keepDir && !dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

Icinga2Api::~Icinga2Api() { stop(); }

}  // namespace ostrell::testing
