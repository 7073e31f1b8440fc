#pragma once
// The record validator's report. Records check their fields in declaration
// order and note the first failing rule of each field; the report renders
// every failure, one line each, as the field and what is wrong with it in
// words a person can act on:
//   Config.NscaConfig.PSK: required, but not set

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrell::validate {

struct Failure {
  std::string path;   // e.g. "CheckConfig.Arguments[2].Value"
  std::string field;  // e.g. "Value"
  std::string tag;    // e.g. "required_if"
  // What is wrong, in words that name the value and the fix; empty: the
  // rule's own words.
  std::string detail = {};
};

inline constexpr std::string_view kValidationTag = "validation";

class Report {
 public:
  void fail(std::string path, std::string field, std::string tag, std::string detail = {}) {
    failures_.push_back({std::move(path), std::move(field), std::move(tag), std::move(detail)});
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
// Why `p` fails the `file` rule, e.g. "'/x' does not exist"; empty when it passes.
std::string fileProblem(const std::string& p);
// A value and the choices it is not among: "'x' is not one of: a, b".
std::string notOneOf(std::string_view value, std::initializer_list<std::string_view> allowed);

}  // namespace ostrell::validate
