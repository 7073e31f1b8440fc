#pragma once
// Debian's real Nagios 4 for tests, on a temporary directory of its own:
// every file it uses (configuration, status, log, the command pipe, the
// query socket, check results) lies below that directory, and it is ended by
// its PID. Its clock runs in seconds (interval_length 1) and it looks for
// stale results every second, so a test's thresholds can be short.
//
//   NagiosCore core(objects);      // objects: Nagios object definitions
//   auto check = core.validate();  // nagios4 -v
//   ASSERT_TRUE(core.start());
//   core.log();                    // "SERVICE ALERT: h;s;UNKNOWN;HARD;1;..."

#include <chrono>
#include <string>

#include "support/core_process.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace ostrell::testing {

class NagiosCore {
 public:
  // `objects` after a minimal base (an always time period and a contact that
  // is never notified); `extra` beside it (a site's templates, say).
  explicit NagiosCore(const std::string& objects, const std::string& extra = "");
  ~NagiosCore() { stop(); }

  ProgramOutcome validate() const;  // nagios4 -v
  // Starts it and waits (at most 30 s) until it reads its command pipe.
  bool start();
  void stop() { proc_.stop(); }

  std::string commandPipe() const { return dir_.sub("nagios.cmd"); }
  std::string log() const { return readWhole(dir_.sub("nagios.log")); }
  std::string output() const { return readWhole(dir_.sub("daemon.out")); }

 private:
  TempDir dir_{"ostrell-nagios"};
  CoreProcess proc_;
};

}  // namespace ostrell::testing
