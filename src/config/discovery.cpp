// Check discovery: turns ConfDir into the list of prepared check definitions.
// Files are read, parsed and set up on a small pool (about one thread per
// core); each file task writes only its own slot, and the slots are gathered
// once every task has ended, so the result needs no lock.

#include <dirent.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "base/error_list.h"
#include "base/paths.h"
#include "base/pool.h"
#include "config/argument.h"
#include "config/config.h"
#include "config/readers.h"
#include "config/readers_file.h"

namespace ostrell::config {

namespace {

struct Entry {
  std::string name;
  bool isDir = false;  // as the listing reports it: a link to a directory is not one
};

Result<std::vector<Entry>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail(errnoError("open", dir, errno));
  std::vector<Entry> out;
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (!de) {
      int err = errno;
      ::closedir(d);
      if (err) return fail(errnoError("readdirent", dir, err));
      break;
    }
    std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    bool isDir = de->d_type == DT_DIR;
    if (de->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::lstat(paths::join(dir, n).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(n), isDir});
  }
  return out;
}

// The error as the user needs it in the collected warning: naming the file.
Error withPath(const std::string& path, const Error& e) {
  if (e.text().find(path) != std::string::npos) return e;
  return Error(path + ": " + e.text(), e.tag, e.code);
}

struct Slot {
  std::shared_ptr<CheckConfig> check;
  MaybeError err;
  std::vector<std::string> warnings;  // one line each
};

std::vector<std::string> argumentWarnings(const CheckConfig& c) {
  std::vector<std::string> out;
  if (!c.Arguments) return out;
  for (size_t i = 0; i < c.Arguments->size(); ++i)
    if (const auto& a = (*c.Arguments)[i])
      if (auto w = argumentWarning(*a, i + 1)) out.push_back(std::move(*w));
  return out;
}

// `folderErr`: why no definition in this folder may be trusted, if so.
void loadOne(Config& c, log::Logger& log, const std::string& dir, const MaybeError& folderErr, const Entry& ent,
             Slot& out) {
  log.debug("daemon.Config.getChecks: Parsing filesystem object: {}", ent.name);
  if (ent.isDir) {
    log.debug("daemon.Config.getChecks: Filesystem object '{}' is a directory; skipping.", ent.name);
    return;
  }

  std::string path = paths::join(dir, ent.name);
  auto canon = paths::canonicalise(path);
  Result<bool> present = canon ? paths::exists(*canon) : Result<bool>(fail(canon.error()));
  if (!present) {
    log.debug("daemon.Config.getChecks: Received error when canonizing '{}': {}", path, present.error().text());
    out.err = withPath(path, present.error());
    return;
  }
  path = *canon;
  if (!*present) return;  // e.g. a link whose target is gone

  auto fmt = formatOf(path);
  if (!fmt) {
    log.debug("daemon.Config.getChecks: File '{}' does not have a supported extension/suffix; skipping.", path);
    return;
  }

  Result<ConfigFile> file = folderErr ? Result<ConfigFile>(fail(Error(path + ": " + folderErr->text())))
                                      : readConfigFile(path, Trust::AgentsOnly);
  if (!file) {
    log.debug("daemon.Config.getChecks: Received error when reading check config '{}': {}", path, file.error().text());
    out.err = withPath(path, file.error());
    return;
  }

  auto parsed = parseCheck(*fmt, file->content);
  if (!parsed) {
    // One message per format, so the log says which reader refused the file.
    switch (*fmt) {
      case Format::JSON:
        log.debug("daemon.Config.getChecks: Received error when JSON parsing check config '{}': {}", path,
                  parsed.error().text());
        break;
      case Format::XML:
        log.debug("daemon.Config.getChecks: Received error when XML parsing check config '{}': {}", path,
                  parsed.error().text());
        break;
      case Format::YAML:
        log.debug("daemon.Config.getChecks: Received error when YAML parsing check config '{}': {}", path,
                  parsed.error().text());
        break;
    }
    out.err = withPath(path, parsed.error());
    return;
  }
  if (!*parsed) return;  // the document was null

  std::shared_ptr<CheckConfig> check = std::move(*parsed);
  check->configPath = path;
  if (auto r = check->setup(c); !r) {
    log.debug("daemon.Config.getChecks: Received error when setting up check config '{}': {}", path, r.error().text());
    out.err = withPath(path, r.error());
    return;
  }
  out.warnings = argumentWarnings(*check);
  out.check = std::move(check);
  log.debug("daemon.Config.getChecks: Added check config '{}': {}", path, out.check->Name);
}

}  // namespace

MaybeError Config::getChecks(log::Logger& lg) {
  if (ConfDir.empty()) {
    lg.debug("daemon.Config.getChecks: No check config directory specified; returning early.");
    return std::nullopt;
  }

  auto canon = paths::canonicalise(ConfDir);
  Result<bool> present = canon ? paths::exists(*canon) : Result<bool>(fail(canon.error()));
  if (!present) {
    lg.error("daemon.Config.getChecks: Received error when canonizing check config dir '{}': {}", ConfDir,
             present.error().text());
    return present.error();
  }
  ConfDir = *canon;

  if (!*present && mode == LoadMode::Check) {
    lg.debug("daemon.Config.getChecks: Check config dir '{}' does not exist; a start would create it.", ConfDir);
    return std::nullopt;
  }
  if (!*present) {
    if (auto e = paths::mkdirAll(ConfDir, 0700)) {
      lg.error("daemon.Config.getChecks: Received error when creating checks dir '{}': {}", ConfDir, e->text());
      return e;
    }
    lg.debug("daemon.Config.getChecks: Check config dir '{}' does not exist; creating and returning early.", ConfDir);
    return std::nullopt;
  }

  auto entries = listDir(ConfDir);
  if (!entries) {
    lg.error("daemon.Config.getChecks: Received error when reading check config dir '{}': {}", ConfDir,
             entries.error().text());
    return entries.error();
  }
  if (entries->empty()) {
    lg.debug("daemon.Config.getChecks: Check config dir '{}' has no checks; returning early.", ConfDir);
    return std::nullopt;
  }

  // A folder others may write to lets them add definitions: each one found
  // there is refused, and named in the warning.
  MaybeError folderErr;
  if (struct stat st{}; ::stat(ConfDir.c_str(), &st) != 0) {
    folderErr = errnoError("stat", ConfDir, errno);
  } else {
    folderErr = checkFolderTrusted(ConfDir, st);
  }

  const size_t n = entries->size();
  lg.debug("daemon.Config.getChecks: Checking/parsing up to {} filesystem objects for check configs.", n);
  std::vector<Slot> slots(n);
  Config& self = *this;
  parallelFor(n, [&](size_t i) {
    const std::string path = paths::join(self.ConfDir, (*entries)[i].name);
    try {
      loadOne(self, lg, self.ConfDir, folderErr, (*entries)[i], slots[i]);
    } catch (const std::exception& e) {
      slots[i].err = Error(path + ": " + e.what());
    } catch (...) {
      slots[i].err = Error(path + ": unexpected failure while loading");
    }
  });
  lg.debug("daemon.Config.getChecks: Closing checkChan");
  lg.debug("daemon.Config.getChecks: Closing errChan");

  ErrorList errs;
  std::vector<std::string> warned;
  for (size_t i = 0; i < n; ++i) {
    Slot& s = slots[i];
    if (s.check) {
      for (auto& w : s.warnings) {
        warned.push_back(s.check->configPath + ": " + w);
        warnings.push_back({s.check->configPath, Error(std::move(w))});
      }
      checks.push_back(std::move(s.check));
    }
    if (s.err) {
      problems.push_back({paths::join(ConfDir, (*entries)[i].name), *s.err});
      errs.add(std::move(*s.err));
    }
  }
  if (!errs.empty())
    lg.warning("daemon.Config.getChecks: Received {} errors during parsing checks:\n{}", errs.size(), errs.text());
  if (!warned.empty())
    lg.warning("daemon.Config.getChecks: {} check argument(s) a plugin likely misreads; the checks run as written:\n{}",
               warned.size(), fmt::join(warned, "\n"));
  return std::nullopt;
}

}  // namespace ostrell::config
