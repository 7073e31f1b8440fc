/*
 * Writes an Icinga 2 configuration into a temporary directory and runs the daemon against it. The
 * constructor must finish first, since validate() and start() both pass the file it wrote, through
 * one shared argument list, so the check sees the same paths as the real run. validate() runs to
 * its end under a 60 s limit, while start() leaves the daemon with proc_ and waits for signs that
 * it is up.
 */
#include "icinga2_core.h"

#include <sys/stat.h>

namespace ostrell::testing {

Icinga2Core::Icinga2Core(const std::string& objects, const std::string& extra) {
  // mkdir makes one level at a time, so "log" has to stand before "log/compat" in this list.
  for (const char* d : {"etc", "data", "log", "log/compat", "cache", "spool", "run"})
    ::mkdir(dir_.sub(d).c_str(), 0700);
  dir_.write("etc/objects.conf", objects);
  dir_.write("etc/extra.conf", extra);
  dir_.write("etc/icinga2.conf",
             "include <itl>\n"
             "object FileLogger \"main\" { path = \"" +
                 dir_.sub("log/icinga2.log") +
                 "\"; severity = \"notice\" }\n"
                 "object ExternalCommandListener \"command\" { command_path = \"" +
                 commandPipe() +
                 "\" }\n"
                 "object CheckerComponent \"checker\" { }\n"
                 "object CompatLogger \"compat\" { log_dir = \"" +
                 dir_.sub("log/compat") +
                 "\"; rotation_method = \"DAILY\" }\n"
                 "include \"extra.conf\"\n"
                 "include \"objects.conf\"\n");
}

std::vector<std::string> Icinga2Core::argv(bool check) const {
  std::vector<std::string> a{"/usr/sbin/icinga2",
                             "daemon",
                             "-c",
                             dir_.sub("etc/icinga2.conf"),
                             "-DRunAsUser=root",
                             "-DRunAsGroup=root",
                             "-DConfigDir=" + dir_.sub("etc"),
                             "-DDataDir=" + dir_.sub("data"),
                             "-DLogDir=" + dir_.sub("log"),
                             "-DCacheDir=" + dir_.sub("cache"),
                             "-DSpoolDir=" + dir_.sub("spool"),
                             "-DInitRunDir=" + dir_.sub("run")};
  // With -C the daemon checks the configuration and exits, which lets validate() return an
  // outcome.
  if (check) a.push_back("-C");
  return a;
}

ProgramOutcome Icinga2Core::validate() const {
  return runProgram({.argv = argv(true), .limit = std::chrono::seconds(60)});
}

bool Icinga2Core::start() {
  if (!proc_.start(argv(false), dir_.sub("daemon.out"))) return false;
  struct stat st {};
  return waitUntil(
      [&] {
        // All three must hold at once: the process lives, the pipe exists, and the log reports the
        // objects active. The pipe alone could appear before the objects can take results.
        return proc_.running() && ::stat(commandPipe().c_str(), &st) == 0 &&
               log().find("Activated all objects") != std::string::npos;
      },
      std::chrono::seconds(30));
}

}  // namespace ostrell::testing
