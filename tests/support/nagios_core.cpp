/*
 * Builds a Nagios configuration in a temporary directory and runs nagios4 on it. The constructor
 * writes three object files and a nagios.cfg that names them along with the runtime paths.
 * validate() and start() both read that nagios.cfg, so a configuration that was checked is the one
 * that runs. start() then follows the log to learn when the daemon takes commands.
 */
#include "nagios_core.h"

#include <sys/stat.h>

namespace ostrell::testing {

namespace {

// The contact names a period and a command, so both are defined beside it. The names always,
// nobody and notify-nobody are thereby taken: objects in the other two files may refer to them but
// should not define them again. Notifications are off for the contact, and /bin/true would do
// nothing even if it ran.
constexpr const char* kBase = R"(define timeperiod {
    timeperiod_name  always
    alias            always
    sunday           00:00-24:00
    monday           00:00-24:00
    tuesday          00:00-24:00
    wednesday        00:00-24:00
    thursday         00:00-24:00
    friday           00:00-24:00
    saturday         00:00-24:00
}
define command {
    command_name     notify-nobody
    command_line     /bin/true
}
define contact {
    contact_name                  nobody
    host_notifications_enabled    0
    service_notifications_enabled 0
    host_notification_period      always
    service_notification_period   always
    host_notification_options     n
    service_notification_options  n
    host_notification_commands    notify-nobody
    service_notification_commands notify-nobody
}
)";

}  // namespace

NagiosCore::NagiosCore(const std::string& objects, const std::string& extra) {
  ::mkdir(dir_.sub("checkresults").c_str(), 0700);
  dir_.write("base.cfg", kBase);
  dir_.write("extra.cfg", extra);
  dir_.write("objects.cfg", objects);
  std::string cfg;
  // Appends one directive per call, so set("interval_length", "1") adds the line
  // interval_length=1. Nothing replaces an earlier value of the same key.
  auto set = [&](const std::string& k, const std::string& v) { cfg += k + "=" + v + "\n"; };
  // The key cfg_file may repeat, and three lines come out here, one for each object file.
  for (const char* f : {"base.cfg", "extra.cfg", "objects.cfg"}) set("cfg_file", dir_.sub(f));
  set("log_file", dir_.sub("nagios.log"));
  set("status_file", dir_.sub("status.dat"));
  set("temp_file", dir_.sub("nagios.tmp"));
  set("temp_path", dir_.path());
  set("lock_file", dir_.sub("nagios.lock"));
  set("command_file", commandPipe());
  set("query_socket", dir_.sub("nagios.qh"));
  set("check_result_path", dir_.sub("checkresults"));
  set("state_retention_file", dir_.sub("retention.dat"));
  set("object_cache_file", dir_.sub("objects.cache"));
  set("precached_object_file", dir_.sub("objects.precache"));
  set("debug_file", dir_.sub("nagios.debug"));
  set("nagios_user", "root");
  set("nagios_group", "root");
  // Debian's own nagios.cfg sets these, and names are judged against them.
  set("illegal_object_name_chars", "`~!$%^&*|'\"<>?,()=");
  set("illegal_macro_output_chars", "`~$&|'\"<>");
  set("check_external_commands", "1");
  set("retain_state_information", "0");
  set("use_syslog", "0");
  set("log_rotation_method", "n");
  set("log_passive_checks", "1");
  // Off in Nagios by default (services' is on): sites that want their hosts
  // noticed when results stop set it, as the README says.
  set("check_host_freshness", "1");
  set("check_service_freshness", "1");
  set("interval_length", "1");
  set("service_freshness_check_interval", "1");
  set("host_freshness_check_interval", "1");
  set("additional_freshness_latency", "0");
  set("check_result_reaper_frequency", "1");
  dir_.write("nagios.cfg", cfg);
}

ProgramOutcome NagiosCore::validate() const {
  return runProgram({.argv = {"/usr/sbin/nagios4", "-v", dir_.sub("nagios.cfg")}, .limit = std::chrono::seconds(60)});
}

bool NagiosCore::start() {
  // Without -d Nagios stays in the foreground, so the process proc_ started is the daemon itself.
  if (!proc_.start({"/usr/sbin/nagios4", dir_.sub("nagios.cfg")}, dir_.sub("daemon.out"))) return false;
  // The log line comes from the worker that reads the command pipe; waiting for it keeps a test
  // from writing before there is a reader.
  return waitUntil(
      [&] { return proc_.running() && log().find("Successfully launched command file worker") != std::string::npos; },
      std::chrono::seconds(30));
}

}  // namespace ostrell::testing
