#pragma once
// A cgroup of the test's own under the cgroup v2 hierarchy (found from
// /proc/self/mountinfo), removed with everything below it when the fixture
// goes. `skipReason` says why there is none (no hierarchy, not writable).

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "process/cgroup_mount.h"

namespace ostrell::testing {

class TestCgroup {
 public:
  TestCgroup() {
    auto mount = exec::cgroup2Mount();
    if (!mount) {
      skipReason = "no cgroup v2 hierarchy in /proc/self/mountinfo";
      return;
    }
    static std::atomic<int> n{0};
    path = "/ostrell-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
    dir = *mount + path;
    if (::mkdir(dir.c_str(), 0755) != 0) {
      skipReason = "cannot make a cgroup under " + *mount + ": " + std::strerror(errno);
      path.clear();
      dir.clear();
    }
  }
  ~TestCgroup() {
    if (!dir.empty()) remove(dir, 0);
  }
  TestCgroup(const TestCgroup&) = delete;
  TestCgroup& operator=(const TestCgroup&) = delete;

  bool ok() const { return !dir.empty(); }
  // The controllers the hierarchy offers the test's cgroup.
  std::string controllers() const { return read(dir + "/cgroup.controllers"); }

  static std::string read(const std::string& file) {
    std::ifstream in(file);
    std::string all, line;
    while (std::getline(in, line)) all += line + "\n";
    return all;
  }
  // The processes of a cgroup below, by its file-system path.
  static std::vector<pid_t> procs(const std::string& cgroupDir) {
    std::vector<pid_t> out;
    std::ifstream in(cgroupDir + "/cgroup.procs");
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  }

  std::string skipReason;
  std::string path;  // as seen from the hierarchy's root
  std::string dir;   // in the file system

 private:
  static void remove(const std::string& d, int depth) {
    {
      std::ofstream kill(d + "/cgroup.kill");
      kill << "1";
    }
    if (depth < 8) {
      if (DIR* dd = ::opendir(d.c_str())) {
        std::vector<std::string> subs;
        while (const dirent* e = ::readdir(dd))
          if (e->d_type == DT_DIR && e->d_name[0] != '.') subs.emplace_back(e->d_name);
        ::closedir(dd);
        for (const auto& s : subs) remove(d + "/" + s, depth + 1);
      }
    }
    for (int i = 0; i < 300; ++i) {
      if (::rmdir(d.c_str()) == 0 || errno == ENOENT) return;
      // A process the test moved itself out of a cgroup never returns here;
      // anything else is dying.
      for (pid_t p : procs(d)) ::kill(p, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

}  // namespace ostrell::testing
