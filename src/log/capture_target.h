#pragma once
// A target that keeps every line in memory, for tests and for callers that
// want to read back what was logged.

#include <mutex>
#include <string>
#include <vector>

#include "log/logger.h"

namespace ostrell::log {

class CaptureTarget : public Target {
 public:
  struct Line {
    Severity sev;
    std::string text;
  };
  Result<> setup() override { return {}; }
  void write(Severity sev, const std::source_location&, std::string_view text) override {
    std::lock_guard lk(mu_);
    lines_.push_back({sev, std::string(text)});
  }
  void shutdown() override {}
  std::string_view kind() const override { return "capture"; }

  std::vector<Line> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Whether some line of that severity contains `needle`.
  bool has(Severity sev, std::string_view needle) const {
    std::lock_guard lk(mu_);
    for (const auto& l : lines_)
      if (l.sev == sev && l.text.find(needle) != std::string::npos) return true;
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

}  // namespace ostrell::log
