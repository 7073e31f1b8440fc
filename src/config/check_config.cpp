#include "config/check_config.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/duration.h"
#include "base/paths.h"
#include "base/validate.h"
#include "config/config.h"

namespace ostrell::config {

namespace {

constexpr int64_t kDefaultDelay = 1'000'000'000;  // one second

struct User {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

// One user database entry, by name or (name empty) the process's own user.
Result<User> lookupUser(const std::string* name) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  struct passwd pw {};
  struct passwd* res = nullptr;
  for (;;) {
    int rc = name ? getpwnam_r(name->c_str(), &pw, buf.data(), buf.size(), &res)
                  : getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res);
    if (rc == ERANGE && buf.size() < (size_t{1} << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return fail(errnoError("user: lookup", name ? *name : std::to_string(getuid()), rc));
    break;
  }
  if (!res) {
    if (name) return fail("user: unknown user " + *name);
    return fail("user: unknown userid " + std::to_string(getuid()));
  }
  return User{pw.pw_name ? pw.pw_name : "", pw.pw_uid, pw.pw_gid};
}

// Held for the whole of setup, released on every way out.
class RunLockGuard {
 public:
  explicit RunLockGuard(CheckConfig& c) : c_(c), held_(c.tryLock()) {}
  ~RunLockGuard() {
    if (held_) c_.unlock();
  }
  bool held() const { return held_; }

 private:
  CheckConfig& c_;
  bool held_;
};

bool isOneOf(const std::string& v, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed)
    if (v == a) return true;
  return false;
}

}  // namespace

const Error& ErrOrphan() {
  static const Error e("missing parent Config object in CheckConfig", "ErrOrphan");
  return e;
}

std::string CheckDuration::MarshalText() const { return formatDuration(ns); }

MaybeError CheckDuration::UnmarshalText(std::string_view text) {
  auto d = parseDuration(text);
  if (!d) return d.error();
  ns = *d;
  return std::nullopt;
}

MaybeError CheckConfig::setup() {
  RunLockGuard lock(*this);
  if (!lock.held())
    return Error(fmt::format("check \"{}\" ({}): set up while its run lock is taken", Name, configPath));

  if (WorkingDir) {
    if (auto e = paths::mkdirAll(*WorkingDir, 0700)) return e;
  }

  if (CheckType.empty()) CheckType = "service";

  if (Username) {
    auto u = lookupUser(&*Username);
    if (!u) return u.error();
    euid = u->uid;
    egid = u->gid;
    // The name decides, not the numeric ID: only an agent running as the
    // account called "root" switches users.
    auto self = lookupUser(nullptr);
    if (!self) return self.error();
    amRoot = self->name == "root";
  }

  if (!conf) return ErrOrphan();

  if (!configPath.empty()) {
    auto p = paths::canonicalise(configPath);
    if (!p) return p.error();
    configPath = std::move(*p);
  }

  const NscaNgConfig* agent = conf->NscaConfig.get();
  if (NscaConfig) {
    if (agent) {
      // The check's record stays its own; unset fields take the agent's values.
      if ((!NscaConfig->AuthID || NscaConfig->AuthID->empty()) && agent->AuthID) NscaConfig->AuthID = *agent->AuthID;
      if (NscaConfig->Server.empty()) NscaConfig->Server = agent->Server;
      if (NscaConfig->Port == 0) NscaConfig->Port = agent->Port;
      if (NscaConfig->PSK.empty()) NscaConfig->PSK = agent->PSK;
    }
  } else if (conf->NscaConfig) {
    NscaConfig = conf->NscaConfig;  // shared with the agent and never written
  } else {
    // No settings anywhere: an empty record of its own, so that validation
    // names every missing field instead of a later run failing on nothing.
    NscaConfig = std::make_shared<NscaNgConfig>();
  }

  if (!HostOverride && conf->HostID) HostOverride = *conf->HostID;

  if (!Delay) Delay = CheckDuration{kDefaultDelay};
  // The runner's schedule needs a positive period.
  if (Delay->ns <= 0)
    return Error(fmt::format("check \"{}\" in {}: delay {} is not positive; write a period such as \"1m\"", Name,
                             configPath, quoteText(formatDuration(Delay->ns))));

  return Validate();
}

MaybeError CheckConfig::Validate() const {
  validate::Report r;
  if (Name.empty()) r.fail("CheckConfig.Name", "Name", "required");
  if (CheckType.empty()) {
    r.fail("CheckConfig.CheckType", "CheckType", "required");
  } else if (!isOneOf(CheckType, {"service", "host"})) {
    r.fail("CheckConfig.CheckType", "CheckType", "oneof");
  }
  if (NscaConfig) NscaConfig->validateInto(r, "CheckConfig.NscaConfig");
  if (!validate::isFile(Executable)) r.fail("CheckConfig.Executable", "Executable", "file");
  if (Arguments) {
    for (size_t i = 0; i < Arguments->size(); ++i) {
      const auto& a = (*Arguments)[i];
      if (!a) continue;
      std::string at = fmt::format("CheckConfig.Arguments[{}].", i);
      const bool positional = a->Type == "positional";
      if (!positional && a->Switch.empty()) r.fail(at + "Switch", "Switch", "required_unless");
      if (a->Type.empty()) {
        r.fail(at + "Type", "Type", "required");
      } else if (!isOneOf(a->Type, {"short", "long", "ms", "positional"})) {
        r.fail(at + "Type", "Type", "oneof");
      }
      if (positional && !a->Value) r.fail(at + "Value", "Value", "required_if");
    }
  }
  if (WorkingDir && !validate::isDir(*WorkingDir)) r.fail("CheckConfig.WorkingDir", "WorkingDir", "dir");
  return r.toError();
}

}  // namespace ostrell::config
