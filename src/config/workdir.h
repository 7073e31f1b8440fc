#pragma once
// Creating a check's working directory. The directories made are kept open,
// so that setup can hand them to the check's user once it knows that user,
// by descriptor, without following a path someone may have swapped for a
// link in between.

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ostrell::config {

class NewDirs {
 public:
  NewDirs() = default;
  ~NewDirs();
  NewDirs(const NewDirs&) = delete;
  NewDirs& operator=(const NewDirs&) = delete;

  // Creates `path` and any missing parents with `mode`; an existing
  // directory is fine and left as it is. Errors as mkdir's: "mkdir PATH: ...".
  MaybeError create(const std::string& path, mode_t mode);
  // Gives every directory made by create to uid:gid.
  MaybeError chownAll(uid_t uid, gid_t gid) const;
  size_t size() const { return made_.size(); }

 private:
  std::vector<std::pair<int, std::string>> made_;  // descriptor, path; outermost first
};

}  // namespace ostrell::config
