#pragma once
// Creating a check's working directory. The path may run through folders
// the check's user can write (a directory under its home), so it is walked
// one component at a time from a descriptor the agent holds: every step
// opens the next component relative to the last without following a link,
// a link is followed only when root owns it (another user's link stops the
// walk), and a directory is made and later handed over relative to its
// parent's descriptor. The directories made are kept open, so that setup
// can give them to the check's user once it knows that user, by descriptor,
// without following a path someone may have swapped for a link in between.

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace ostrell::config {

class NewDirs {
 public:
  // Links followed in one walk, as many as the kernel follows in one lookup.
  static constexpr int kMaxLinks = 40;

  NewDirs() = default;
  NewDirs(const NewDirs&) = delete;
  NewDirs& operator=(const NewDirs&) = delete;

  // Creates `path` with `mode` and any missing parents as root's 0755; an
  // existing directory is fine and left as it is. A relative path starts at
  // the agent's working directory. Errors name the component at fault:
  // "mkdir PATH: not a directory", "open PATH: permission denied", or a
  // link that root does not own.
  Result<> create(const std::string& path, mode_t mode);
  // Gives the directories that create made as the last folder of a path
  // (the check's own) to uid:gid. Parents stay root's: two checks' folders
  // may share them, and a user who owned one could swap the other check's
  // folder for a link.
  Result<> chownOwn(uid_t uid, gid_t gid) const;
  size_t size() const { return made_.size(); }

  // Called with a directory's path right after create makes it and before
  // it opens it: the moment a swap would have to hit. For tests.
  void afterMkdirForTest(std::function<void(const std::string&)> hook) { afterMkdir_ = std::move(hook); }

 private:
  struct Made {
    UniqueFd fd;
    std::string path;
    bool own;  // the last folder of its path
  };
  std::vector<Made> made_;  // outermost first
  std::function<void(const std::string&)> afterMkdir_;
};

}  // namespace ostrell::config
