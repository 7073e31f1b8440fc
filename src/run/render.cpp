#include "run/render.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "config/argument.h"

extern char** environ;

namespace ostrell::exec {

namespace {

// "%v=%v" with the value quoted; an entry with no "=" cannot be split, so it
// goes on as it is.
std::string renderSysEntry(std::string_view entry) {
  auto eq = entry.find('=');
  if (eq == std::string_view::npos) return std::string(entry);
  return fmt::format("{}={}", entry.substr(0, eq), shellQuote(entry.substr(eq + 1)));
}

// Variables systemd sets for the agent itself: its readiness socket, its
// watchdog and its passed sockets. A check that inherited them could notify
// or feed the watchdog in the agent's name, or take the LISTEN_* descriptors
// for its own (they are not even open in the check).
bool isAgentOnlyVar(std::string_view entry) {
  static constexpr std::string_view names[] = {"NOTIFY_SOCKET", "WATCHDOG_PID", "WATCHDOG_USEC",
                                               "LISTEN_FDS",    "LISTEN_PID",   "LISTEN_FDNAMES"};
  const std::string_view name = entry.substr(0, entry.find('='));
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

bool isExecutableFile(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, p.c_str(), X_OK, AT_EACCESS) == 0;
}

// Looks a bare name up along the agent's own PATH. A match reached through a
// relative PATH entry ("" or ".") is refused: the agent's working directory
// must not decide which program a check runs.
Result<std::string> lookPath(const std::string& name) {
  const char* pathEnv = std::getenv("PATH");
  std::string_view path = pathEnv ? pathEnv : "";
  size_t start = 0;
  while (start <= path.size() && !path.empty()) {
    size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view dir = path.substr(start, end - start);
    std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + name;
    if (isExecutableFile(candidate)) {
      if (dir.empty() || dir.front() != '/')
        return fail(fmt::format("exec: \"{}\": cannot run executable found relative to current directory", name));
      return candidate;
    }
    start = end + 1;
  }
  return fail(fmt::format("exec: \"{}\": executable file not found in $PATH", name));
}

}  // namespace

std::string shellQuote(std::string_view word) { return config::shellQuote(word); }

std::string argString(const std::optional<config::Argument>& a) {
  return a ? config::argumentElement(*a) : std::string();
}

std::string envString(const config::Env& e) { return fmt::format("{}={}", e.Key, shellQuote(e.Value)); }

std::vector<std::string> escapedSysEnvVars() {
  std::vector<std::string> out;
  if (environ == nullptr) return out;
  for (char** e = environ; *e != nullptr; ++e)
    if (!isAgentOnlyVar(*e)) out.push_back(renderSysEntry(*e));
  return out;
}

std::vector<std::string> GetEnv(const config::CheckConfig& c) {
  if (!c.Environ) return escapedSysEnvVars();
  std::vector<std::string> out;
  if (c.Environ->empty()) return out;
  if (c.AddEnv) out = escapedSysEnvVars();
  for (const auto& e : *c.Environ) {
    if (e) out.push_back(envString(*e));
  }
  return out;
}

std::string String(const config::CheckConfig& c) {
  std::string out;
  auto env = GetEnv(c);
  if (!env.empty()) out += fmt::format("env {} ", fmt::join(env, " "));
  out += shellQuote(c.Executable);
  if (c.Argv)
    for (const auto& a : *c.Argv) out += ' ' + shellQuote(a);
  if (c.Arguments) {
    for (size_t i = 0; i < c.Arguments->size(); ++i) {
      const auto a = c.Arguments->view(i);
      if (!a) continue;
      out += ' ';
      out += config::argumentElement(*a);
    }
  }
  return out;
}

ProcessDesc Cmd(const config::CheckConfig& c, const std::optional<Credentials>& runAs) {
  ProcessDesc d;
  d.argv.push_back(c.Executable);
  if (c.Argv) d.argv.insert(d.argv.end(), c.Argv->begin(), c.Argv->end());
  if (c.Arguments) {
    for (size_t i = 0; i < c.Arguments->size(); ++i)
      if (const auto a = c.Arguments->view(i)) d.argv.push_back(config::argumentElement(*a));
  }
  d.path = c.Executable;
  if (c.Executable.find('/') == std::string::npos) {
    auto found = lookPath(c.Executable);
    if (found)
      d.path = std::move(*found);
    else
      d.startErr = std::move(found.error());
  }
  d.env = GetEnv(c);
  // Every entry is checked before duplicate names are merged at the start:
  // a NUL in an entry that a later one of the same name would replace still
  // fails the start.
  if (!d.startErr) {
    for (const auto& e : d.env)
      if (e.find('\0') != std::string::npos) {
        d.startErr = Error("exec: environment variable contains NUL");
        break;
      }
  }
  d.workDir = c.WorkingDir;
  d.creds = runAs;
  return d;
}

}  // namespace ostrell::exec
