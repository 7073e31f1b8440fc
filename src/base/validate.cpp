#include "base/validate.h"

#include <sys/stat.h>

#include <fmt/format.h>

namespace ostrell::validate {

Result<> Report::toError() const {
  if (failures_.empty()) return {};
  std::string out;
  for (size_t i = 0; i < failures_.size(); ++i) {
    if (i) out += '\n';
    const auto& f = failures_[i];
    out += fmt::format("Key: '{}' Error:Field validation for '{}' failed on the '{}' tag", f.path, f.field, f.tag);
  }
  return ostrell::fail(Error(std::move(out), kValidationTag));
}

bool isFile(const std::string& p) {
  struct stat st{};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool isDir(const std::string& p) {
  struct stat st{};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace ostrell::validate
