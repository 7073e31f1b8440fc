#pragma once
// The agent's one logger. Safe for concurrent use from any thread: a call
// returns when every target has written the line, and lines never interleave
// within a line. Failures to deliver a line never reach the caller.
//
// Messages use fmt's "{}" placeholders:
//   log.debug("daemon.Config.Run: Starting {} checks.", n);
// The logging statement's source location is captured for debug headers.

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrell::log {

enum class Severity : int { Emergency = 0, Alert, Critical, Error, Warning, Notice, Info, Debug };
std::string_view word(Severity s);  // "EMERGENCY" ... "DEBUG"

// A format string with the location of the statement that logs it.
struct Site {
  std::string_view fmt;
  std::source_location loc;
  Site(const char* f, std::source_location l = std::source_location::current()) : fmt(f), loc(l) {}
  Site(std::string_view f, std::source_location l = std::source_location::current()) : fmt(f), loc(l) {}
};

class Target {
 public:
  virtual ~Target() = default;
  virtual Result<> setup() = 0;
  // Called with the logger's lock held; must not throw.
  virtual void write(Severity sev, const std::source_location& loc, std::string_view text) = 0;
  virtual void shutdown() = 0;
  virtual std::string_view kind() const = 0;
};

// "2024/03/05 14:07:09 " + (debug ? "file.cpp:42: " : "") + prefix + " [SEV] " + text + "\n"
// A source file's name as the debug lines show it: from its "src/" or
// "tests/" folder on ("src/schedule/supervisor.cpp"), never the folders of
// the machine it was built on; the bare name when it has neither.
std::string_view sourceName(std::string_view path);
std::string fileLine(Severity sev, const std::source_location& loc, std::string_view text, bool debug,
                     std::string_view prefix);
// The local date and time as a file line starts: "2024/03/05 14:07:09".
std::string localStamp();

class Logger {
 public:
  explicit Logger(bool debug, std::string prefix = "Ostrell") : debug_(debug), prefix_(std::move(prefix)) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool debugOn() const { return debug_; }
  const std::string& prefix() const { return prefix_; }

  void addTarget(std::string id, std::unique_ptr<Target> t);
  // Sets up every target; failures are combined, each introduced by
  // "error on Setup for logger <id>; follows (may be out of order):".
  Result<> setupAll();
  void shutdownAll();

  void write(Severity sev, const std::source_location& loc, std::string_view text);

  template <class... A>
  void log(Severity sev, Site s, const A&... a) {
    if (sev == Severity::Debug && !debug_) return;
    write(sev, s.loc, render(s.fmt, a...));
  }
  template <class... A>
  void debug(Site s, const A&... a) {
    log(Severity::Debug, s, a...);
  }
  template <class... A>
  void info(Site s, const A&... a) {
    log(Severity::Info, s, a...);
  }
  template <class... A>
  void warning(Site s, const A&... a) {
    log(Severity::Warning, s, a...);
  }
  template <class... A>
  void error(Site s, const A&... a) {
    log(Severity::Error, s, a...);
  }

  // A logger with no targets: everything is dropped.
  static Logger& discard();

 private:
  template <class... A>
  static std::string render(std::string_view f, const A&... a) {
    if constexpr (sizeof...(A) == 0) {
      return std::string(f);
    } else {
      try {
        return fmt::vformat(f, fmt::make_format_args(a...));
      } catch (const std::exception& e) {
        return std::string(f) + " (bad format: " + e.what() + ")";
      }
    }
  }

  bool debug_;
  std::string prefix_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Target>> targets_;  // guarded by mu_
};

}  // namespace ostrell::log
