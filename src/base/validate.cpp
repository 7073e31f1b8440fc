/*
 * Supplies the wording and the file system tests behind validation reports. The failures collected
 * in a report become a single tagged error, one line each in the order they were noted, and a
 * failure without details falls back to the words for its rule tag. The file tests call stat anew
 * each time and keep nothing.
 */
#include "base/validate.h"

#include <fmt/format.h>
#include <sys/stat.h>

namespace ostrell::validate {

namespace {

// A rule's own words, for a failure noted without details.
std::string ruleWords(std::string_view tag) {
  if (tag == "required") return "required, but not set";
  if (tag == "gt") return "must be greater than 0";
  if (tag == "file") return "not an existing file";
  if (tag == "dir") return "not an existing directory";
  if (tag == "oneof") return "not one of the allowed values";
  // A tag without words of its own still gives a readable line, such as: fails the 'required_if'
  // rule.
  return fmt::format("fails the '{}' rule", tag);
}

}  // namespace

Result<> Report::toError() const {
  if (failures_.empty()) return {};
  std::string out;
  for (size_t i = 0; i < failures_.size(); ++i) {
    if (i) out += '\n';
    const auto& f = failures_[i];
    out += fmt::format("{}: {}", f.path, f.detail.empty() ? ruleWords(f.tag) : f.detail);
  }
  return ostrell::fail(Error(std::move(out), kValidationTag));
}

bool isFile(const std::string& p) {
  struct stat st {};
  // Whatever stat reaches that is no directory passes, so a device or a socket counts too.
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string fileProblem(const std::string& p) {
  if (p.empty()) return "not set: name the program to run";
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return fmt::format("'{}' does not exist (or a folder on its way cannot be read)", p);
  if (S_ISDIR(st.st_mode)) return fmt::format("'{}' is a directory, not a program", p);
  return "";
}

std::string notOneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  std::string out = fmt::format("'{}' is not one of:", value);
  const char* sep = " ";
  for (auto a : allowed) {
    out += sep;
    out += a;
    sep = ", ";
  }
  return out;
}

bool isDir(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace ostrell::validate
