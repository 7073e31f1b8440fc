// Check discovery: turns ConfDir into the list of prepared check definitions.
// Files are read, parsed and set up on a small pool (about one thread per
// core); each file task writes only its own slot, and the slots are gathered
// once every task has ended, so the result needs no lock.

#include <dirent.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error_list.h"
#include "base/paths.h"
#include "base/pool.h"
#include "base/quote.h"
#include "config/argument.h"
#include "config/config.h"
#include "config/executable.h"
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

// What one entry of the folder gives: a prepared check with its unknown keys,
// or nothing (a folder, a file of another kind, a null document).
struct Loaded {
  std::shared_ptr<CheckConfig> check;
  std::vector<std::string> unknown;  // keys no field reads, one line each
};

std::vector<std::string> argumentWarnings(const CheckConfig& c) {
  std::vector<std::string> out;
  if (!c.Arguments) return out;
  for (size_t i = 0; i < c.Arguments->size(); ++i)
    if (const auto a = c.Arguments->view(i))
      if (auto w = argumentWarning(*a, i + 1)) out.push_back(std::move(*w));
  return out;
}

// `trust`: why no definition in this folder may be trusted, if so.
Result<Loaded> loadOne(Config& c, log::Logger& log, const std::string& dir, const Result<>& trust, const Entry& ent) {
  log.debug("daemon.Config.getChecks: Parsing filesystem object: {}", ent.name);
  if (ent.isDir) {
    log.debug("daemon.Config.getChecks: Filesystem object '{}' is a directory; skipping.", ent.name);
    return Loaded{};
  }

  std::string path = paths::join(dir, ent.name);
  auto canon = paths::canonicalise(path);
  Result<bool> present = canon ? paths::exists(*canon) : Result<bool>(fail(canon.error()));
  if (!present) {
    log.debug("daemon.Config.getChecks: Received error when canonizing '{}': {}", path, present.error().text());
    return fail(withPath(path, present.error()));
  }
  path = *canon;
  if (!*present) return Loaded{};  // e.g. a link whose target is gone

  auto fmt = formatOf(path);
  if (!fmt) {
    log.debug("daemon.Config.getChecks: File '{}' does not have a supported extension/suffix; skipping.", path);
    return Loaded{};
  }

  Result<ConfigFile> file = trust ? readConfigFile(path, Trust::AgentsOnly)
                                  : Result<ConfigFile>(fail(Error(path + ": " + trust.error().text())));
  if (!file) {
    log.debug("daemon.Config.getChecks: Received error when reading check config '{}': {}", path, file.error().text());
    return fail(withPath(path, file.error()));
  }

  std::vector<std::string> unknown;
  auto parsed = parseCheck(*fmt, file->content, &unknown);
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
    return fail(withPath(path, parsed.error()));
  }
  if (!*parsed) return Loaded{};  // the document was null

  // One block with its count, not a second one for the count beside it.
  std::shared_ptr<CheckConfig> check = std::make_shared<CheckConfig>(std::move(**parsed));
  parsed->reset();
  check->configPath = path;
  if (auto r = check->setup(c); !r) {
    log.debug("daemon.Config.getChecks: Received error when setting up check config '{}': {}", path, r.error().text());
    return fail(withPath(path, r.error()));
  }
  // A start runs such a program and fails every run; a check load says so.
  if (c.mode == LoadMode::Check && !check->Disabled) {
    if (auto x = executableFor(*check); !x) return fail(withPath(path, x.error()));
  }
  log.debug("daemon.Config.getChecks: Added check config '{}': {}", path, check->Name);
  return Loaded{check, std::move(unknown)};
}

// The entries of the check folder, whose path `dir` is made canonical; none
// when there is nothing to load: no folder named, none there yet (a start
// makes it), or an empty one.
Result<std::vector<Entry>> folderEntries(std::string& dir, LoadMode mode, log::Logger& lg) {
  if (dir.empty()) {
    lg.debug("daemon.Config.getChecks: No check config directory specified; returning early.");
    return {};
  }

  auto canon = paths::canonicalise(dir);
  Result<bool> present = canon ? paths::exists(*canon) : Result<bool>(fail(canon.error()));
  if (!present) {
    lg.error("daemon.Config.getChecks: Received error when canonizing check config dir '{}': {}", dir,
             present.error().text());
    return fail(present.error());
  }
  dir = *canon;

  if (!*present && mode == LoadMode::Check) {
    lg.debug("daemon.Config.getChecks: Check config dir '{}' does not exist; a start would create it.", dir);
    return {};
  }
  if (!*present) {
    if (auto made = paths::mkdirAll(dir, 0700); !made) {
      lg.error("daemon.Config.getChecks: Received error when creating checks dir '{}': {}", dir, made.error().text());
      return fail(made.error());
    }
    lg.debug("daemon.Config.getChecks: Check config dir '{}' does not exist; creating and returning early.", dir);
    return {};
  }

  auto entries = listDir(dir);
  if (!entries) {
    lg.error("daemon.Config.getChecks: Received error when reading check config dir '{}': {}", dir,
             entries.error().text());
    return entries;
  }
  if (entries->empty()) lg.debug("daemon.Config.getChecks: Check config dir '{}' has no checks; returning early.", dir);
  return entries;
}

// Why no definition in `dir` may be trusted, if so: a folder others may
// write to lets them add definitions, so each one found there is refused and
// named in the warning.
Result<> folderTrust(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(errnoError("stat", dir, errno));
  if (auto r = checkFolderTrusted(dir, st); !r) return r;
  // The folders above it count as much: whoever may write one of them could
  // put a folder of their own in its place.
  if (auto held = paths::openOwnDir(dir, "could make the agent run any program"); !held) return fail(held.error());
  return {};
}

// Every entry loaded on the pool; slot i holds what entry i gives.
std::vector<Result<Loaded>> loadAll(Config& c, log::Logger& lg, const std::vector<Entry>& entries,
                                    const Result<>& trust) {
  const size_t n = entries.size();
  lg.debug("daemon.Config.getChecks: Checking/parsing up to {} filesystem objects for check configs.", n);
  std::vector<Result<Loaded>> slots(n);
  parallelFor(n, [&](size_t i) {
    const std::string path = paths::join(c.ConfDir, entries[i].name);
    try {
      slots[i] = loadOne(c, lg, c.ConfDir, trust, entries[i]);
    } catch (const std::exception& e) {
      slots[i] = fail(path + ": " + e.what());
    } catch (...) {
      slots[i] = fail(path + ": unexpected failure while loading");
    }
  });
  // Fixed texts: part of the agent's log output.
  lg.debug("daemon.Config.getChecks: Closing checkChan");
  lg.debug("daemon.Config.getChecks: Closing errChan");
  return slots;
}

// Hands the loaded checks and the files that did not load to `c`, and logs
// the failures and each kind of warning in one message. The warnings are
// kept in `c` only for a check load, which prints them: a started agent has
// said them once and needs them no more.
void collect(Config& c, log::Logger& lg, const std::vector<Entry>& entries, std::vector<Result<Loaded>>& slots) {
  ErrorList errs;
  std::vector<std::string> warned, unknown, twice;
  std::unordered_map<std::string_view, const CheckConfig*> byName;
  auto keep = [&](std::vector<std::string>& lines, const std::string& path, std::string w) {
    lines.push_back(path + ": " + w);
    if (c.mode == LoadMode::Check) c.warnings.push_back({path, Error(std::move(w))});
  };
  for (size_t i = 0; i < slots.size(); ++i) {
    Result<Loaded>& s = slots[i];
    if (!s) {
      c.problems.push_back({paths::join(c.ConfDir, entries[i].name), s.error()});
      errs.add(std::move(s.error()));
      continue;
    }
    if (!s->check) continue;
    const std::string& path = s->check->configPath;
    for (auto& w : s->unknown) keep(unknown, path, std::move(w));
    // Made here, on one thread, rather than on the pool beside the records
    // that stay: freed together they leave whole pages to give back.
    for (auto& w : argumentWarnings(*s->check)) keep(warned, path, std::move(w));
    c.checks.push_back(std::move(s->check));
  }
  // Results of two checks with one name reach the server as one service.
  // In the order of their paths, so the same files always name the same one.
  std::vector<const CheckConfig*> ordered;
  ordered.reserve(c.checks.size());
  for (const auto& k : c.checks) ordered.push_back(k.get());
  std::sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) { return a->configPath < b->configPath; });
  for (const CheckConfig* k : ordered) {
    auto [it, fresh] = byName.emplace(k->Name, k);
    if (!fresh)
      keep(twice, k->configPath,
           fmt::format("check name {} is also the name of {}; both run and report as one service", quoteText(k->Name),
                       it->second->configPath));
  }
  // One line per item, each whole by itself: a log line never runs on into
  // the next, and ten thousand definitions never make one line of megabytes.
  auto each = [&lg](std::string_view head, const std::vector<std::string>& lines) {
    for (size_t i = 0; i < lines.size(); ++i)
      lg.warning("daemon.Config.getChecks: {}; {} of {}: {}", head, i + 1, lines.size(), lines[i]);
  };
  if (!errs.empty()) {
    std::vector<std::string> failed;
    for (const Error& e : errs.errors()) failed.push_back(e.text());
    each(fmt::format("Received {} errors during parsing checks", failed.size()), failed);
  }
  each(fmt::format("{} unknown key(s) in check definitions are ignored", unknown.size()), unknown);
  each(fmt::format("{} check(s) share a name with another", twice.size()), twice);
  each(fmt::format("{} check argument(s) a plugin likely misreads; the checks run as written", warned.size()), warned);
}

}  // namespace

Result<> Config::getChecks(log::Logger& lg) {
  auto entries = folderEntries(ConfDir, mode, lg);
  if (!entries) return fail(entries.error());
  if (mode == LoadMode::Check && !ConfDir.empty()) {
    if (auto present = paths::exists(ConfDir); present && !*present)
      warnings.push_back({ConfDir, Error("the check folder (ConfDir) does not exist; a start would create it, "
                                         "empty, and run no checks")});
  }
  if (entries->empty()) return {};
  const Result<> trust = folderTrust(ConfDir);
  {
    std::vector<Result<Loaded>> slots = loadAll(*this, lg, *entries, trust);
    collect(*this, lg, *entries, slots);
  }
  // The files' texts, parse trees and warning lines were made on the pool's
  // threads, whose malloc arenas keep freed memory resident for good: with
  // ten thousand definitions that is about a kilobyte each (a warning line
  // per definition, logged once), so it is given back to the system now.
  ::malloc_trim(0);
  return {};
}

}  // namespace ostrell::config
