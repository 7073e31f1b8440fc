/*
 * Picks where log lines go and returns a logger that is ready for use. chooseTarget tries the
 * journal socket, then the syslog socket, then the log files in order, and falls back to the given
 * stream. getLogAt adds a second target for a terminal, sets all targets up and then reports the
 * refused log files; getLog calls it with the system's usual places.
 */
#include "log/get_log.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "log/targets.h"

namespace ostrell::log {

namespace {

bool journalReachable(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero that the cleared address supplies: with the
  // 108-byte sun_path of Linux, 107 bytes fit and 108 do not.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Connecting, not just finding the file, shows that something is bound to the socket; a leftover
  // socket file refuses the connection.
  return fd.valid() && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

Result<std::unique_ptr<Target>> chooseTarget(bool debug, const std::string& prefix, const LogPlaces& places,
                                             std::vector<std::string>& refused) {
  if (journalReachable(places.journalSocket)) {
    return std::make_unique<JournalTarget>(places.journalSocket, debug, prefix);
  }
  struct stat st {};
  if (::stat(places.syslogSocket.c_str(), &st) == 0) {
    // A regular file at this path is no socket, so the choice moves on to the log files, as it
    // does when nothing exists there.
    if (!S_ISREG(st.st_mode)) return std::make_unique<SyslogTarget>(places.syslogSocket, debug, prefix);
  } else if (errno != ENOENT) {
    return fail(errnoError("stat", places.syslogSocket, errno));
  }
  std::string path;
  if (UniqueFd fd = openFirstLogFile(places.logFiles, path, &refused); fd.valid()) {
    // release() keeps fd's destructor from closing the descriptor the target writes to.
    return std::make_unique<LineTarget>(fd.release(), true, path, debug, prefix);
  }
  return std::make_unique<LineTarget>(places.streamFd, false, "standard error", debug, prefix);
}

}  // namespace

Result<std::unique_ptr<Logger>> getLogAt(bool debug, const LogPlaces& places) {
  auto logger = std::make_unique<Logger>(debug, "Ostrell");
  std::vector<std::string> refused;
  auto target = chooseTarget(debug, logger->prefix(), places, refused);
  if (!target) return fail(target.error());
  // Someone watching a terminal (`ostrell -d` by hand) sees the lines too,
  // wherever else they go; a stream that is no terminal (a pipe, systemd's
  // journal stream, /dev/null) gets nothing more.
  const bool toStream = (*target)->kind() == "stream";
  logger->addTarget("default", std::move(*target));
  if (!toStream && places.streamFd >= 0 && ::isatty(places.streamFd) == 1)
    logger->addTarget("terminal",
                      std::make_unique<LineTarget>(places.streamFd, false, "standard error", debug, logger->prefix()));
  if (auto ready = logger->setupAll(); !ready) {
    logger->shutdownAll();
    return fail(ready.error());
  }
  // These warnings wait until setup has succeeded, because only then is there a target to receive
  // them.
  for (const auto& r : refused) logger->warning("log: Not writing a log file there: {}", r);
  return logger;
}

Result<std::unique_ptr<Logger>> getLog(bool debug) {
  return getLogAt(debug, LogPlaces{
                             .journalSocket = "/run/systemd/journal/socket",
                             .syslogSocket = "/dev/log",
                             .logFiles = {"/var/log/Ostrell/Ostrell.log", "~/logs/Ostrell.log"},
                             .streamFd = 2,
                         });
}

}  // namespace ostrell::log
