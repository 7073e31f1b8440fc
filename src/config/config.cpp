/*
 * Builds one configuration record by laying the file's text over the built-in defaults, then
 * completing and checking the result. NewConfig resolves the path, reads the file or, on a start
 * without one, writes the default files, decodes both texts into the same Config and calls
 * Config::setup. The order in setup matters: the host ID is settled first because the
 * authentication ID falls back to it, and the checks load last because CheckConfig::setup copies
 * or shares values from this record. An error ends the load and drops the half-built record,
 * except that a failed write of the default files is only logged.
 */
#include "config/config.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cerrno>
#include <string_view>

#include "base/duration.h"
#include "base/paths.h"
#include "base/validate.h"
#include "config/readers_file.h"

namespace ostrell::config {

namespace {

constexpr std::string_view kDefaultSource = "built-in default configuration";

}  // namespace

const Error& ErrNoLog() {
  static const Error e("missing logger when setting up Config", "config.nolog");
  return e;
}

Result<std::unique_ptr<Config>> NewConfig(const std::string& confPathIn, bool keylog, log::Logger& log, LoadMode mode) {
  std::string confPath = confPathIn;
  if (confPath.empty()) {
    log.debug("daemon.NewConfig: No confPath provided, using default: {}", kDefaultConfPath);
    confPath = kDefaultConfPath;
  } else {
    log.debug("daemon.NewConfig: Attempting to use confPath: {}", confPath);
  }

  auto resolved = paths::canonicalise(confPath);
  // A path that could not be resolved is folded into `present`, so the one test below reports both
  // failures and `*resolved` is valid after it.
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
    // The mode comes from the same read as the content, with no second look at the path, and is
    // kept for the key warning further down.
    fileMode = r->st.st_mode;
    log.debug("conf.NewConfig: Conf '{}' is {} bytes.", path, content.size());
  } else if (mode == LoadMode::Check) {
    log.debug("daemon.NewConfig: '{}' does not exist; a start would write the default configuration there.", path);
  } else if (auto written = writeDefaultExampleConf(path); !written) {
    // Not fatal: `content` stays empty, so the load goes on with the built-in defaults alone.
    // Files written successfully are not read back in this load either.
    log.error("daemon.NewConfig: Received error when writing default/example configs: {}", written.error().text());
  }

  auto c = std::make_unique<Config>();
  // Must be set before setup runs: CheckConfig::setup reads it from here to decide whether to
  // create missing working directories.
  c->mode = mode;
  // The defaults pass through the same decoder as the file and must come first, since a later
  // document replaces only the keys it sets. A file that sets just Server in [NSCA] keeps Port
  // 5668 from here.
  if (auto r = decodeConfig(*c, dfltConfBytes(), kDefaultSource); !r) {
    log.error("conf.NewConfig: Received error when parsing default config: {}", r.error().text());
    return fail(r.error());
  }
  if (!content.empty()) {
    std::vector<std::string> unknown;
    if (auto r = decodeConfig(*c, content, path, &unknown); !r) {
      log.error("conf.NewConfig: Received error when parsing real config: {}", r.error().text());
      return fail(r.error());
    }
    c->confPath = path;
    if (!unknown.empty()) {
      // One line per key, each whole by itself.
      for (size_t i = 0; i < unknown.size(); ++i)
        log.warning("conf.NewConfig: {} unknown key(s) in '{}' are ignored; {} of {}: {}", unknown.size(), path, i + 1,
                    unknown.size(), unknown[i]);
      // Moves the texts out of `unknown`, so it has to follow the loop that logs them.
      if (mode == LoadMode::Check)
        for (auto& u : unknown) c->warnings.push_back({path, Error(std::move(u))});
    }
    // The defaults carry no key, so a key now came from the file.
    if ((fileMode & S_IROTH) && c->NscaConfig && !c->NscaConfig->PSK.empty()) {
      // The mask drops the file-type bits: a regular file's st_mode of 0100644 prints as 0644.
      // That mode has the read bit for others and warns; 0640 does not.
      log.warning(
          "conf.NewConfig: '{}' holds the pre-shared key and is readable by every user (mode {:04o}); make it "
          "readable by its owner only (chmod o-r {})",
          path, static_cast<unsigned>(fileMode & 07777), path);
      if (mode == LoadMode::Check)
        c->warnings.push_back({path, Error(fmt::format("it holds the pre-shared key and is readable by every user "
                                                       "(mode {:04o}); make it readable by its owner only (chmod o-r "
                                                       "{})",
                                                       static_cast<unsigned>(fileMode & 07777), path))});
    }
  }

  log.debug("daemon.NewConfig: Config parsed.");
  c->keylog = keylog;

  if (auto r = c->setup(&log); !r) {
    log.debug("daemon.NewConfig: Received error when setting up config: {}", r.error().text());
    return fail(r.error());
  }
  return c;
}

Result<> Config::setup(log::Logger* log) {
  if (!log) return fail(ErrNoLog());
  // `setupOS` is the supervisor's now (schedule/supervisor.h): its queues are
  // subscribed once, before the first configuration is read, and serve every
  // generation. The line still marks this step of the set-up.
  log->debug("conf.Config.Setup: Set up signal traps/handlers.");
  if (auto r = setHostID(*log); !r) {
    log->debug("conf.Config.Setup: Received error when setting up hostname: {}", r.error().text());
    return r;
  }
  setAuthID(*log);
  if (auto r = validate(); !r) {
    log->error("conf.Config.Setup: Failed to validate Config: {}", r.error().text());
    return r;
  }
  if (Icinga2) {
    const std::string source = confPath.value_or(std::string(kDefaultSource));
    auto ready = Icinga2->validate(source);
    // Files are loaded only for a table that validated; a failure of either step leaves through
    // the one branch below.
    if (ready) ready = Icinga2->loadFiles(source);
    Icinga2->checkSource = HostID.value_or("");
    if (!ready) {
      log->error("conf.Config.Setup: Failed to validate Config: {}", ready.error().text());
      return ready;
    }
  }
  if (auto loaded = getChecks(*log); !loaded) {
    log->debug("conf.Config.Setup: Received error when setting up checks: {}", loaded.error().text());
    return loaded;
  }
  return {};
}

Result<> Config::setHostID(log::Logger& log) {
  // An empty identifier counts as unset, so NscaNgID = "" still gets the machine's node name.
  if (HostID && !HostID->empty()) {
    log.debug("daemon.Config.setHostID: Host ID already set; skipping.");
    return {};
  }
  struct utsname u {};
  if (::uname(&u) != 0) {
    // errno is captured before the log call, which could overwrite it.
    Error e = errnoError("uname", "", errno);
    log.error("daemon.Config.setHostID: Received error when getting hostname: {}", e.text());
    return fail(std::move(e));
  }
  HostID = std::string(u.nodename);
  return {};
}

void Config::setAuthID(log::Logger& log) {
  if (!NscaConfig) return;  // validation reports the missing table
  if (NscaConfig->AuthID && !NscaConfig->AuthID->empty()) {
    log.debug("daemon.Config.setAuthID: Authentication ID already set; skipping.");
    return;
  }
  // Relies on setHostID having run; in setup it has, so the fallback to an empty string is not
  // reached there.
  NscaConfig->AuthID = HostID.value_or("");
}

Result<> Config::validate() const {
  ::ostrell::validate::Report r;
  if (!NscaConfig)
    r.fail("Config.NscaConfig", "NscaConfig", "required");
  else
    NscaConfig->validateInto(r, "Config.NscaConfig", !Icinga2);
  if (auto valid = r.toError(); !valid) return valid;
  // parseCheckDuration limits only the upper end, so zero and negative limits are caught here.
  // Leaving the key out is the way to have no limit.
  if (CheckTimeout && CheckTimeout->ns <= 0)
    return fail(fmt::format("CheckTimeout {} is not positive; write a limit such as \"30s\"",
                            quoteText(formatDuration(CheckTimeout->ns))));
  return {};
}

}  // namespace ostrell::config
