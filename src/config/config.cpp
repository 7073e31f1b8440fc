#include "config/config.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cerrno>
#include <string_view>

#include "base/paths.h"
#include "base/validate.h"
#include "config/readers_file.h"

namespace ostrell::config {

namespace {

constexpr std::string_view kDefaultSource = "built-in default configuration";

}  // namespace

const Error& ErrNoLog() {
  static const Error e("missing logger when setting up Config", "ErrNoLog");
  return e;
}

Result<std::unique_ptr<Config>> NewConfig(const std::string& confPathIn, bool enableKeylog, log::Logger& log,
                                          LoadMode mode) {
  std::string confPath = confPathIn;
  if (confPath.empty()) {
    log.debug("daemon.NewConfig: No confPath provided, using default: {}", dfltConfPath);
    confPath = dfltConfPath;
  } else {
    log.debug("daemon.NewConfig: Attempting to use confPath: {}", confPath);
  }

  auto resolved = paths::canonicalise(confPath);
  Result<bool> present = resolved ? paths::exists(*resolved) : Result<bool>(fail(resolved.error()));
  if (!present) {
    log.error("conf.NewConfig: Received error when resolving confPath: {}", present.error().text());
    return fail(present.error());
  }
  const std::string& path = *resolved;
  log.debug("daemon.NewConfig: Resolved confPath to '{}'", path);

  std::string content;
  mode_t fileMode = 0;
  if (*present) {
    log.debug("conf.NewConfig: confPath exists");
    auto r = readConfigFile(path, Trust::Any);
    if (!r) {
      log.error("conf.NewConfig: Received error when reading '{}': {}", path, r.error().text());
      return fail(r.error());
    }
    content = std::move(r->content);
    fileMode = r->st.st_mode;
    log.debug("conf.NewConfig: Conf '{}' is {} bytes.", path, content.size());
  } else if (mode == LoadMode::Check) {
    log.debug("daemon.NewConfig: '{}' does not exist; a start would write the default configuration there.", path);
  } else if (auto e = writeDefaultExampleConf(path)) {
    log.error("daemon.NewConfig: Received error when writing default/example configs: {}", e->text());
  }

  auto c = std::make_unique<Config>();
  c->mode = mode;
  if (auto e = decodeConfig(*c, dfltConfBytes(), kDefaultSource)) {
    log.error("conf.NewConfig: Received error when parsing default config: {}", e->text());
    return fail(*e);
  }
  if (!content.empty()) {
    if (auto e = decodeConfig(*c, content, path)) {
      log.error("conf.NewConfig: Received error when parsing real config: {}", e->text());
      return fail(*e);
    }
    c->confPath = path;
    // The defaults carry no key, so a key now came from the file.
    if ((fileMode & S_IROTH) && c->NscaConfig && !c->NscaConfig->PSK.empty())
      log.warning(
          "conf.NewConfig: '{}' holds the pre-shared key and is readable by every user (mode {:04o}); make it "
          "readable by its owner only (chmod o-r {})",
          path, static_cast<unsigned>(fileMode & 07777), path);
  }

  log.debug("daemon.NewConfig: Config parsed.");
  c->debug = enableKeylog;

  if (auto e = c->Setup(&log)) {
    log.debug("daemon.NewConfig: Received error when setting up config: {}", e->text());
    return fail(*e);
  }
  return c;
}

MaybeError Config::Setup(log::Logger* log) {
  if (!log) return ErrNoLog();
  // `setupOS` is the supervisor's now (exec/supervisor.h): its queues are
  // subscribed once, before the first configuration is read, and serve every
  // generation. The line still marks this step of the set-up.
  log->debug("conf.Config.Setup: Set up signal traps/handlers.");
  if (auto e = setHostID(*log)) {
    log->debug("conf.Config.Setup: Received error when setting up hostname: {}", e->text());
    return e;
  }
  setAuthID(*log);
  if (auto e = validate()) {
    log->error("conf.Config.Setup: Failed to validate Config: {}", e->text());
    return e;
  }
  if (auto e = getChecks(*log)) {
    log->debug("conf.Config.Setup: Received error when setting up checks: {}", e->text());
    return e;
  }
  return std::nullopt;
}

MaybeError Config::setHostID(log::Logger& log) {
  if (HostID && !HostID->empty()) {
    log.debug("daemon.Config.setHostID: Host ID already set; skipping.");
    return std::nullopt;
  }
  struct utsname u {};
  if (::uname(&u) != 0) {
    Error e = errnoError("uname", "", errno);
    log.error("daemon.Config.setHostID: Received error when getting hostname: {}", e.text());
    return e;
  }
  HostID = std::string(u.nodename);
  return std::nullopt;
}

void Config::setAuthID(log::Logger& log) {
  if (!NscaConfig) return;  // validation reports the missing table
  if (NscaConfig->AuthID && !NscaConfig->AuthID->empty()) {
    log.debug("daemon.Config.setAuthID: Authentication ID already set; skipping.");
    return;
  }
  NscaConfig->AuthID = HostID.value_or("");
}

MaybeError Config::validate() const {
  ::ostrell::validate::Report r;
  if (!NscaConfig)
    r.fail("Config.NscaConfig", "NscaConfig", "required");
  else
    NscaConfig->validateInto(r, "Config.NscaConfig");
  return r.toError();
}

}  // namespace ostrell::config
