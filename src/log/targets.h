#pragma once
// The four kinds of log target. Each keeps its own copy of the debug switch
// and the prefix. The logger calls write() under its lock, so a target sees
// one line at a time; a line that cannot be delivered is dropped quietly.

#include <array>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "log/logger.h"
#include "log/write_all.h"

namespace ostrell::log {

// One journal entry per line in the journal's native datagram protocol,
// sent to `socketPath`. Entries too large for a datagram go through a
// sealed memfd, as the protocol provides.
class JournalTarget : public Target {
 public:
  JournalTarget(std::string socketPath, bool debug, std::string prefix);
  Result<> setup() override;
  void write(Severity sev, const std::source_location& loc, std::string_view text) override;
  void shutdown() override;
  std::string_view kind() const override { return "journal"; }

  // The entry's bytes: PRIORITY, MESSAGE, SYSLOG_IDENTIFIER, SYSLOG_FACILITY
  // and the code location.
  std::string entry(Severity sev, const std::source_location& loc, std::string_view text) const;

 private:
  bool sendViaMemfd(const std::string& payload);

  std::string path_;
  bool debug_;
  std::string prefix_;
  UniqueFd sock_;
};

// Local syslog over `socketPath` (normally /dev/log), facility user, in the
// traditional local form "<PRI>Mmm dd hh:mm:ss TAG[PID]: text". One
// connection per severity, made at set-up.
class SyslogTarget : public Target {
 public:
  SyslogTarget(std::string socketPath, bool debug, std::string prefix);
  Result<> setup() override;
  void write(Severity sev, const std::source_location& loc, std::string_view text) override;
  void shutdown() override;
  std::string_view kind() const override { return "syslog"; }

  std::string line(Severity sev, std::string_view text) const;

 private:
  struct Conn {
    UniqueFd fd;
    bool stream = false;  // a stream socket needs a line break to end each message
  };
  Result<Conn> dial() const;

  std::string path_;
  bool debug_;
  std::string prefix_;
  std::array<Conn, 8> conns_;
};

// Lines in the file format (log::fileLine) appended to an open descriptor:
// a log file, or a standard stream as the last resort.
class LineTarget : public Target {
 public:
  // `owned`: whether shutdown closes the descriptor (a log file) or leaves
  // it (a standard stream).
  LineTarget(int fd, bool owned, std::string path, bool debug, std::string prefix);
  ~LineTarget() override;
  Result<> setup() override;
  void write(Severity sev, const std::source_location& loc, std::string_view text) override;
  void shutdown() override;
  std::string_view kind() const override { return owned_ ? "file" : "stream"; }
  const std::string& path() const { return path_; }

 private:
  int fd_;
  bool owned_;
  bool plainFile_;  // a regular file, whose writes never raise SIGPIPE
  std::string path_;
  bool debug_;
  std::string prefix_;
};

// Opens the first candidate log file that works: an existing file that can
// be opened for appending, or a new one (mode 0600) whose missing parents
// are made (0755 before the umask). Candidates are tilde-expanded and made
// absolute; failing ones are skipped, and so is one whose folder fails the
// agent's trust in a folder (paths::openOwnDir), whose refusal is added to
// `refused` when given. Sets `path` to the chosen file.
UniqueFd openFirstLogFile(const std::vector<std::string>& candidates, std::string& path,
                          std::vector<std::string>* refused = nullptr);

}  // namespace ostrell::log
