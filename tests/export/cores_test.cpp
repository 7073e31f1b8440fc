// What `ostrell export` prints is taken by the real cores: Icinga 2's
// `daemon -C` and Nagios 4's `-v`, each with only a minimal base (and a
// site's template), for a table of checks in the three definition formats.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/icinga2_core.h"
#include "support/nagios_core.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "test_paths.h"

namespace ostrell::exports {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Legal in both cores, and odd: a space, '#', a backslash, brackets, UTF-8.
constexpr const char* kOdd = "mem #1 [MiB] {x} @web :/\\ é";

// The fixture behind the tests that run the built program. Before each test, SetUp writes an agent
// configuration and six check files in JSON, XML and YAML into a fresh temporary directory.
// exportAs then runs the real binary's export command on that configuration, and the tests pass
// what it printed to a real Icinga 2 or Nagios for validation. The checks are chosen so that a
// correct export holds exactly four hosts and four services, so an object dropped or added on the
// way changes a count that the core itself reports.
class CoresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so the binary is never run without
    // a directory of its own.
    ASSERT_FALSE(dir_.path().empty());
    ::mkdir(dir_.sub("checks").c_str(), 0700);
    // ConfDir must be the directory the check files go to, or the export finds none of them.
    // NscaNgID is the host of every service without an override, and the [Health] service is the
    // fourth service, the only one without a check file.
    dir_.write("ostrell.conf",
               fmt::format("NscaNgID = \"web1\"\nConfDir = \"{}\"\n[NSCA]\nServer = \"127.0.0.1\"\n"
                           "PSK = \"0123456789abcdef0123456789\"\n[Health]\nService = \"ostrell agent\"\n",
                           dir_.sub("checks")));
    // No host override, so this service belongs to web1.
    dir_.write("checks/disk.json",
               R"({"name": "disk root", "type": "service", "exe": "/bin/true", "delay": "1m", "timeout": "30s"})");
    // The override puts this service on a host that no check declares, so "db 2" appears in the
    // export only because --hosts asks for it.
    dir_.write("checks/load.xml",
               R"(<check name="load-avg" type="service" hostOverride="db 2" exe="/bin/true" delay="5m"/>)");
    // The single quotes are needed: unquoted, the " #" in the name would start a YAML comment.
    // Inside them a backslash is an ordinary character. The name is passed to fmt as an argument,
    // so its {x} is not taken for a placeholder.
    dir_.write("checks/mem.yaml", fmt::format("Check Name: '{}'\nCheck Type: service\nExecutable: /bin/true\n"
                                              "Run Delay Period: 10s\n",
                                              kOdd));
    // For a host check the object is named after the check. If the override were used, a host
    // "ignored" would turn up and the count of four hosts would not hold.
    dir_.write(
        "checks/ping.json",
        R"({"name": "router-1", "type": "host", "host_override": "ignored", "exe": "/bin/true", "delay": "30s"})");
    // A second host check, this one without an override.
    dir_.write("checks/uplink.yaml",
               "Check Name: uplink\nCheck Type: host\nExecutable: /bin/true\nRun Delay Period: 2m\n");
    // Left out of every export that doesn't pass --disabled.
    dir_.write("checks/off.json", R"({"name": "retired", "type": "service", "exe": "/bin/true", "disabled": true})");
  }

  // Puts the configuration option before the subcommand and the caller's arguments after it. Exit
  // status, standard output and standard error come back separately, so a test can tell
  // definitions from complaints.
  testing::ProgramOutcome exportAs(std::vector<std::string> args) {
    std::vector<std::string> argv{OSTRELL_BINARY, "-c=" + dir_.sub("ostrell.conf"), "export"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::runProgram({.argv = argv});
  }

  // gtest builds a new fixture object for each test, so the check files one test adds are not seen
  // by another.
  testing::TempDir dir_{"ostrell-export"};
};

// One --template name is imported by hosts and services alike, while Icinga 2 keeps templates per
// type, so the name has to be defined for both.
constexpr const char* kIcingaSite =
    "template Host \"site-generic\" { vars.site = \"yes\" }\n"
    "template Service \"site-generic\" { vars.site = \"yes\" }\n";

// "register 0" keeps these two as templates only, so they don't add to the number of hosts and
// services Nagios reports. max_check_attempts is not set here because the exported definitions
// carry it themselves.
constexpr const char* kNagiosSite = R"(define host {
    name                   site-generic
    register               0
    contacts               nobody
    check_period           always
    notification_period    always
    notification_interval  0
}
define service {
    name                   site-generic
    register               0
    contacts               nobody
    check_period           always
    notification_period    always
    notification_interval  0
}
)";

TEST_F(CoresTest, Icinga2TakesTheObjects) {
  for (bool withTemplate : {false, true}) {
    // The services need their hosts defined, and the base configuration is minimal, so the export
    // has to declare them.
    std::vector<std::string> args{"--hosts"};
    if (withTemplate) args.push_back("--template=site-generic");
    const auto out = exportAs(args);
    // Without a successful export there is nothing worth loading, so the test stops here and shows
    // the program's own message.
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.err, "");
    // All eight expected objects, four of each type. The single backslash in the odd name must
    // come out doubled, as it stands in a quoted Icinga 2 string.
    for (const char* want : {"object Host \"router-1\"", "object Host \"uplink\"", "object Host \"db 2\"",
                             "object Host \"web1\"", "object Service \"disk root\"", "object Service \"load-avg\"",
                             "object Service \"mem #1 [MiB] {x} @web :/\\\\ é\"", "object Service \"ostrell agent\""})
      EXPECT_THAT(out.out, HasSubstr(want));
    EXPECT_THAT(out.out, Not(HasSubstr("retired")));
    EXPECT_EQ(exportAs(args).out, out.out);  // the same bytes every time

    // The site template is loaded only when the export refers to it.
    testing::Icinga2Core core(out.out, withTemplate ? kIcingaSite : "");
    const auto check = core.validate();
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    // Four hosts, four services: nothing was dropped on the way.
    EXPECT_THAT(check.out, HasSubstr("Instantiated 4 Services."));
    // The four are router-1 and uplink from the host checks, and web1 and "db 2" for their
    // services.
    EXPECT_THAT(check.out, HasSubstr("Instantiated 4 Hosts."));
  }
}

TEST_F(CoresTest, NagiosTakesTheDefinitions) {
  for (bool withTemplate : {false, true}) {
    // --commands is needed here: the definitions name the stale command in check_command, and
    // Nagios rejects a configuration that uses an undefined command.
    std::vector<std::string> args{"--format=nagios", "--hosts", "--commands"};
    if (withTemplate) args.push_back("--template=site-generic");
    const auto out = exportAs(args);
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.err, "");
    // Nagios object files have no quoting for values, so the name is written as it is, with its
    // one backslash.
    EXPECT_THAT(out.out, HasSubstr("    service_description     mem #1 [MiB] {x} @web :/\\ é\n"));
    EXPECT_THAT(out.out, Not(HasSubstr("retired")));

    testing::NagiosCore core(out.out, withTemplate ? kNagiosSite : "");
    const auto check = core.validate();
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_THAT(check.out, HasSubstr("Checked 4 services."));
    EXPECT_THAT(check.out, HasSubstr("Checked 4 hosts."));
    EXPECT_THAT(check.out, HasSubstr("Total Errors:   0"));
    // The site's template supplies what is the site's: contacts, periods.
    if (withTemplate) {
      // Asked for only with the template, since Nagios warns about hosts and services that have no
      // contacts or periods.
      EXPECT_THAT(check.out, HasSubstr("Total Warnings: 0"));
    }
  }
}

// A name one format cannot hold is named on standard error with the reason
// and left out; what is printed still loads, and the exit status is 1.
TEST_F(CoresTest, ANameTheFormatCannotHoldIsRefused) {
  // The name is say "hi", with real double quotes. Nagios refuses it and Icinga 2 can hold it
  // escaped, so the two exports must differ.
  dir_.write("checks/quoted.json", R"({"name": "say \"hi\"", "type": "service", "exe": "/bin/true"})");
  // Both cores use '!' as a separator, so this name is refused in both formats.
  dir_.write("checks/bang.json", R"({"name": "wow!", "type": "service", "exe": "/bin/true"})");

  const auto nagios = exportAs({"--format=nagios", "--hosts", "--commands"});
  EXPECT_EQ(nagios.status, 1);
  // Matched from the file's path to the line's end: the message has to lead the reader to the
  // file, the check, the object and the character at fault.
  EXPECT_THAT(nagios.err, HasSubstr(dir_.sub("checks/quoted.json") +
                                    ": check \"say \\\"hi\\\"\": service \"say \\\"hi\\\"\" on host \"web1\" is left "
                                    "out of the Nagios definitions: its service name: the name holds '\"', which "
                                    "Nagios refuses in object names (illegal_object_name_chars)\n"));
  EXPECT_THAT(nagios.err, HasSubstr("check \"wow!\": service \"wow!\" on host \"web1\" is left out of the Nagios "
                                    "definitions: its service name: the name holds '!'"));
  // The remaining definitions must still form a whole configuration that Nagios loads.
  testing::NagiosCore ncore(nagios.out);
  EXPECT_EQ(ncore.validate().status, 0);

  const auto icinga = exportAs({"--hosts"});
  EXPECT_EQ(icinga.status, 1);
  EXPECT_THAT(icinga.out, HasSubstr("object Service \"say \\\"hi\\\"\""));  // Icinga 2 holds it, quoted
  EXPECT_THAT(icinga.err, HasSubstr("check \"wow!\": service \"wow!\" on host \"web1\" is left out of the Icinga 2 "
                                    "objects: its service name: the name holds '!', which Icinga 2 uses to join a "
                                    "host's and a service's name\n"));
  // Only the '!' name is reported here; the quoted one was exported and must not be complained
  // about.
  EXPECT_THAT(icinga.err, Not(HasSubstr("say")));
  testing::Icinga2Core icore(icinga.out);
  EXPECT_EQ(icore.validate().status, 0);

  // JSON has no separator to protect, so nothing is refused and the status is 0.
  const auto json = exportAs({"--format=json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_THAT(json.out, HasSubstr(R"("service":"wow!")"));
}

// Each case runs the binary once. A disabled check needs --disabled even when it is named, as the
// "retired" case shows, and an unknown name or options that don't fit together end with status 1
// and a message.
TEST_F(CoresTest, OptionsAndNames) {
  static const struct {
    std::vector<std::string> args;
    int status;
    std::string out, err;  // parts; empty: not checked
  } cases[] = {
      {{"router-1", "disk root"}, 0, "object Service \"disk root\"", ""},
      {{"--disabled", "retired", "--hosts"}, 0, "object Service \"retired\"", ""},
      {{"nope"}, 1, "", "ostrell export: no check named \"nope\" (nor a [Health] Service of that name)\n"},
      {{"--format=xml"}, 1, "", "ostrell export: --format=xml is not one of icinga2, nagios, json\n"},
      {{"--commands"}, 1, "", "--commands prints the Nagios stale command; it needs --format=nagios\n"},
      {{"--format=json", "--template=x"}, 1, "", "--template has no meaning with --format=json\n"},
      {{"--template=a!b"}, 1, "", "--template=\"a!b\": the name holds '!'"},
  };
  for (const auto& c : cases) {
    const auto out = exportAs(c.args);
    EXPECT_EQ(out.status, c.status) << c.args[0] << out.err;
    // An empty part is skipped, so a case that expects success says nothing about standard error.
    if (!c.out.empty()) {
      EXPECT_THAT(out.out, HasSubstr(c.out)) << c.args[0];
    }
    if (!c.err.empty()) {
      EXPECT_THAT(out.err, HasSubstr(c.err)) << c.args[0];
    }
  }
  // Only what was named.
  const auto one = exportAs({"router-1"});
  // Naming one host check also leaves out the [Health] service, which an export without names
  // includes.
  EXPECT_THAT(one.out, Not(HasSubstr("object Service")));
}

}  // namespace
}  // namespace ostrell::exports
