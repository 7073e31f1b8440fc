#pragma once
// The record validator's report. Records check their fields in declaration
// order and note the first failing rule of each field; the report renders
// every failure, one line each:
//   Key: 'Config.NscaConfig.PSK' Error:Field validation for 'PSK' failed on the 'required' tag

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrell::validate {

struct Failure {
  std::string path;   // e.g. "CheckConfig.Arguments[2].Value"
  std::string field;  // e.g. "Value"
  std::string tag;    // e.g. "required_if"
};

inline constexpr std::string_view kValidationTag = "validation";

class Report {
 public:
  void fail(std::string path, std::string field, std::string tag) {
    failures_.push_back({std::move(path), std::move(field), std::move(tag)});
  }
  bool ok() const { return failures_.empty(); }
  const std::vector<Failure>& failures() const { return failures_; }
  Result<> toError() const;

 private:
  std::vector<Failure> failures_;
};

// The rules that need the file system: `file` (exists, links followed, not a
// directory; empty fails) and `dir` (exists and is a directory; empty fails).
bool isFile(const std::string& p);
bool isDir(const std::string& p);

}  // namespace ostrell::validate
