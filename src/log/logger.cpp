/*
 * Formats log lines and passes each one to the registered targets in turn, in the order of their
 * ids. One mutex covers the target map and the calls into the targets, so a slow target holds up
 * other threads that log. Targets are added first, then set up together, and one that fails set-up
 * stays in the map.
 */
#include "log/logger.h"

#include <ctime>

#include "base/error_list.h"

namespace ostrell::log {

std::string_view word(Severity s) {
  static constexpr std::string_view words[] = {"EMERGENCY", "ALERT",  "CRITICAL", "ERROR",
                                               "WARNING",   "NOTICE", "INFO",     "DEBUG"};
  // A value cast from outside the enum gets "UNKNOWN" instead of reading past the table.
  auto i = static_cast<int>(s);
  return (i >= 0 && i < 8) ? words[i] : "UNKNOWN";
}

std::string localStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

std::string_view sourceName(std::string_view path) {
  size_t from = std::string_view::npos;
  for (std::string_view top : {std::string_view("src/"), std::string_view("tests/")}) {
    size_t at = std::string_view::npos;
    // Keeps the last match that starts a folder name, so "mysrc/" does not count:
    // "/build/src/agent/src/log/logger.cpp" gives "src/log/logger.cpp".
    for (size_t i = path.find(top); i != std::string_view::npos; i = path.find(top, i + 1))
      if (i == 0 || path[i - 1] == '/') at = i;
    // The later of the two folders wins: "/src/agent/tests/a.cpp" becomes "tests/a.cpp".
    if (at != std::string_view::npos && (from == std::string_view::npos || at > from)) from = at;
  }
  if (from != std::string_view::npos) return path.substr(from);
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The line break is added here, so `text` should come without one.
std::string fileLine(Severity sev, const std::source_location& loc, std::string_view text, bool debug,
                     std::string_view prefix) {
  std::string out = localStamp();
  out += ' ';
  if (debug) out += fmt::format("{}:{}: ", sourceName(loc.file_name()), loc.line());
  out += fmt::format("{} [{}] {}\n", prefix, word(sev), text);
  return out;
}

void Logger::addTarget(std::string id, std::unique_ptr<Target> t) {
  std::lock_guard lk(mu_);
  // Adding under an id already in use destroys the earlier target.
  targets_[std::move(id)] = std::move(t);
}

Result<> Logger::setupAll() {
  std::lock_guard lk(mu_);
  ErrorList errs;
  for (auto& [id, t] : targets_) {
    if (auto ready = t->setup(); !ready) {
      errs.add(Error(
          fmt::format("error on Setup for logger {}; follows (may be out of order):\n{}", id, ready.error().msg)));
    }
  }
  return errs.toError();
}

void Logger::shutdownAll() {
  std::lock_guard lk(mu_);
  for (auto& [id, t] : targets_) t->shutdown();
}

void Logger::write(Severity sev, const std::source_location& loc, std::string_view text) {
  // log() makes the same check before it formats; this one covers direct callers.
  if (sev == Severity::Debug && !debug_) return;
  std::lock_guard lk(mu_);
  for (auto& [id, t] : targets_) {
    try {
      t->write(sev, loc, text);
    } catch (...) {
      // A target that cannot deliver must never disturb the caller.
    }
  }
}

Logger& Logger::discard() {
  // Shared by all who ask for it: a target added here would receive the lines of every one of
  // them.
  static Logger l(false, "Ostrell");
  return l;
}

}  // namespace ostrell::log
