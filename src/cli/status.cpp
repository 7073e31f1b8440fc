// `ostrell status`: asks the running agent over its control socket. The
// agent answers in JSON; this side prints it for a person, or passes the
// JSON on for a script.

#include "control/status.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/paths.h"
#include "cli/dispatch.h"
#include "cli/tools.h"
#include "config/config.h"
#include "control/server.h"

namespace ostrell::cli {

namespace {

constexpr int exitUnreachable = 1;

// An error's lines on one line of the terminal, control characters as spaces.
std::string oneLine(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n')
      out += "; ";
    else
      out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
  }
  return out;
}

// `ControlSocket` read leniently from a file TOML cannot parse: the first
// top-level line `ControlSocket = "..."` (or '...') without escapes. None
// when no such line comes before the first table.
std::optional<std::string> socketLine(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    auto trim = [](std::string_view v) {
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
      return v;
    };
    line = trim(line);
    if (line.starts_with('[')) return std::nullopt;
    if (!line.starts_with("ControlSocket")) continue;
    line = trim(line.substr(13));
    if (!line.starts_with('=')) continue;
    line = trim(line.substr(1));
    if (line.empty() || (line.front() != '"' && line.front() != '\'')) continue;
    const char q = line.front();
    const size_t close = line.find(q, 1);
    if (close == std::string_view::npos) continue;
    std::string_view value = line.substr(1, close - 1);
    std::string_view rest = trim(line.substr(close + 1));
    if (!rest.empty() && !rest.starts_with('#')) continue;
    if (q == '"' && value.find('\\') != std::string_view::npos) continue;
    return std::string(value);
  }
  return std::nullopt;
}

// The socket the agent of this agent file listens on. Only the agent file
// is read: its checks do not matter to the question. A file with errors
// (the agent runs on what it loaded before) still names its socket, read
// leniently, or else the default; `err` hears which.
Result<std::string> socketOf(const std::string& conf, std::ostream& err) {
  auto path = paths::canonicalise(conf.empty() ? config::kDefaultConfPath : conf);
  if (!path) return fail(std::move(path.error()));
  config::Config c;
  auto present = paths::exists(*path);
  if (!present) return fail(std::move(present.error()));
  if (*present) {
    auto text = paths::readFile(*path);
    if (!text) return fail(std::move(text.error()));
    if (auto r = config::decodeConfig(c, *text, *path); !r) {
      const auto lenient = socketLine(*text);
      const std::string socket = lenient.value_or(config::kDefaultControlSocket);
      err << fmt::format(
          "{}: warning: the file has errors, so a start or reload would fail: {}; asking the agent "
          "at {} ({})\n",
          *path, oneLine(r.error().text()), socket,
          lenient ? "the ControlSocket the file names" : "the default socket");
      if (socket.empty())
        return fail(fmt::format("{}: ControlSocket is empty, so the agent listens on no control socket", *path));
      return socket;
    }
  }
  if (c.ControlSocket.empty())
    return fail(fmt::format("{}: ControlSocket is empty, so the agent listens on no control socket", *path));
  return c.ControlSocket;
}

bool colourWanted() { return ::isatty(STDOUT_FILENO) == 1 && std::getenv("NO_COLOR") == nullptr; }

}  // namespace

int showStatus(const Args& a, std::ostream& out, std::ostream& err) {
  auto socket = socketOf(a.Conf, err);
  if (!socket) {
    err << fatalLine(socket.error()) << std::flush;
    return exitUnreachable;
  }
  auto answer = control::ask(*socket, control::Request{"status", a.StatusNames});
  if (!answer) {
    err << fatalLine(Error(fmt::format("cannot reach the agent at {}: {}", *socket, answer.error().text())))
        << std::flush;
    return exitUnreachable;
  }
  auto report = control::fromJson(*answer);
  if (!report) {
    err << fatalLine(Error(fmt::format("the agent at {}: {}", *socket, report.error().text()))) << std::flush;
    return exitUnreachable;
  }
  if (a.Json)
    out << control::terminalSafeJson(*answer);
  else
    out << control::renderText(*report, colourWanted());
  out << std::flush;
  return 0;
}

}  // namespace ostrell::cli
