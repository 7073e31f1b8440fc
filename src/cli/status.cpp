// `ostrell status`: asks the running agent over its control socket. The
// agent answers in JSON; this side prints it for a person, or passes the
// JSON on for a script.

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>

#include "base/paths.h"
#include "cli/dispatch.h"
#include "cli/tools.h"
#include "config/config.h"
#include "control/server.h"
#include "control/status.h"

namespace ostrell::cli {

namespace {

constexpr int exitUnreachable = 1;

// The socket the agent of this agent file listens on. Only the agent file
// is read: its checks do not matter to the question.
Result<std::string> socketOf(const std::string& conf) {
  auto path = paths::canonicalise(conf.empty() ? config::kDefaultConfPath : conf);
  if (!path) return fail(std::move(path.error()));
  config::Config c;
  auto present = paths::exists(*path);
  if (!present) return fail(std::move(present.error()));
  if (*present) {
    auto text = paths::readFile(*path);
    if (!text) return fail(std::move(text.error()));
    if (auto r = config::decodeConfig(c, *text, *path); !r) return fail(std::move(r.error()));
  }
  if (c.ControlSocket.empty())
    return fail(fmt::format("{}: ControlSocket is empty, so the agent listens on no control socket", *path));
  return c.ControlSocket;
}

bool colourWanted() { return ::isatty(STDOUT_FILENO) == 1 && std::getenv("NO_COLOR") == nullptr; }

}  // namespace

int showStatus(const Args& a, std::ostream& out, std::ostream& err) {
  auto socket = socketOf(a.Conf);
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
