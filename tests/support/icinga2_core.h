#pragma once
// Debian's real Icinga 2 for tests, on a temporary directory of its own:
// every path it uses (configuration, state, logs, the command pipe, its PID
// file) lies below that directory, it runs as root only because the
// configuration's constants say so, and it is ended by its PID. No API.
//
//   Icinga2Core core(objects);                 // objects: Icinga 2 configuration text
//   auto check = core.validate();              // icinga2 daemon -C
//   ASSERT_TRUE(core.start());                 // foreground, until stop() or the end
//   ... write external commands into core.commandPipe() ...
//   core.compatLog();                          // "SERVICE ALERT: h;s;UNKNOWN;HARD;1;text"

#include <chrono>
#include <string>

#include "support/core_process.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace ostrell::testing {

class Icinga2Core {
 public:
  // `objects` is included after a minimal base: the template library, the
  // checker, the external command pipe, a main log at notice level and the
  // compat log (one line per state change, with state and output). `extra`
  // goes before the objects (a site's templates, say).
  explicit Icinga2Core(const std::string& objects, const std::string& extra = "");
  ~Icinga2Core() { stop(); }

  ProgramOutcome validate() const;  // icinga2 daemon -C
  // Starts the daemon and waits (at most 30 s) until its command pipe is open.
  bool start();
  void stop() { proc_.stop(); }

  std::string commandPipe() const { return dir_.sub("run/icinga2.cmd"); }
  std::string log() const { return readWhole(dir_.sub("log/icinga2.log")); }
  std::string compatLog() const { return readWhole(dir_.sub("log/compat/icinga.log")); }
  std::string output() const { return readWhole(dir_.sub("daemon.out")); }

 private:
  std::vector<std::string> argv(bool check) const;

  TempDir dir_{"ostrell-icinga2"};
  CoreProcess proc_;
};

}  // namespace ostrell::testing
