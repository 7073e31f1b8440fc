#pragma once
// Builds the agent's logger with its target, "default", of the first kind
// that is available: the journal, syslog, a log file, standard error. When
// standard error is a terminal and "default" is not it, a second target,
// "terminal", writes the same lines there.

#include <memory>
#include <string>
#include <vector>

#include "log/logger.h"

namespace ostrell::log {

// Where the targets write. getLog fills in the system's places; tests point
// them into their own temporary directories.
struct LogPlaces {
  std::string journalSocket;
  std::string syslogSocket;
  std::vector<std::string> logFiles;
  int streamFd = 2;
};

// The logger on the system's places: /run/systemd/journal/socket, /dev/log,
// /var/log/Ostrell/Ostrell.log then ~/logs/Ostrell.log, else standard error.
// The logger is set up; on an error nothing of it is left open.
Result<std::unique_ptr<Logger>> getLog(bool debug);
Result<std::unique_ptr<Logger>> getLogAt(bool debug, const LogPlaces& places);

}  // namespace ostrell::log
