#pragma once
// A fresh directory of a test's own, so that tests running side by side never
// share paths; it goes, with all it holds, when the object does.

#include <sys/types.h>

#include <string>
#include <string_view>

namespace ostrell::testing {

class TempDir {
 public:
  // Makes <temporary directory>/<prefix>-XXXXXX; a failure is reported to
  // the running test and leaves path() empty.
  explicit TempDir(std::string_view prefix = "ostrell-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `name` below the directory; it need not exist.
  std::string sub(std::string_view name) const;
  // Writes `content` to `name` below the directory, gives it `mode` and
  // returns its path.
  std::string write(std::string_view name, std::string_view content, mode_t mode = 0600) const;

 private:
  std::string path_;
};

}  // namespace ostrell::testing
