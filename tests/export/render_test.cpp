// The three forms of the objects: names each format cannot hold are refused
// with the reason, the rest quoted for the format, the bytes stable.

#include "export/render.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ostrell::exports {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Tests the step from objects to text. The helpers service and host build objects by hand, so no
// configuration or running core is needed, and render turns a list of them into one format.
// Objects whose names the format can't hold go to the refused list with a reason, and the others
// are written to the text. The same rules are tested on bare names through nameProblem and on
// template names through checkTemplate. The default service runs every 60 s with a 30 s timeout,
// which matches its 180 s threshold.
CoreObject service(std::string host, std::string name, int64_t threshold = 180) {
  CoreObject o;
  o.host = std::move(host);
  o.service = name;
  o.check = name;
  o.intervalNs = 60'000'000'000;
  o.timeoutNs = 30'000'000'000;
  o.thresholdS = threshold;
  o.file = "/etc/ostrell/checks/x.json";
  return o;
}

// With a threshold this is a host that has its own check, run every 30 s. Without one it is a host
// declared only so its services have somewhere to belong, and its interval is 0.
CoreObject host(std::string name, std::optional<int64_t> threshold) {
  CoreObject o;
  o.kind = CoreObject::Kind::Host;
  o.host = std::move(name);
  o.thresholdS = threshold;
  o.intervalNs = threshold ? 30'000'000'000 : 0;
  return o;
}

// Control characters and broken UTF-8 are refused in every format, JSON included. The bytes C2 9B
// are valid UTF-8 for a control character above ASCII, so a test of single bytes below 0x20 would
// miss it. Spaces are refused by Nagios only at the ends of a name, not inside it.
TEST(NameProblem, EachFormatRefusesWhatItCannotHold) {
  static const struct {
    std::string name;
    std::string icinga2, nagios, json;  // a part of the reason; empty: accepted
  } cases[] = {
      {"disk-root", "", "", ""},
      {"disk \"root\" C:\\ é #1 $x$ [a] {b} @c", "", "'\"'", ""},
      {"disk root #1 é [a] {b} @c :/\\", "", "", ""},
      {"", "empty", "empty", "empty"},
      {"a!b", "'!'", "'!'", ""},
      {"a;b", "';'", "';'", ""},
      {"a\nb", "control character", "control character", "control character"},
      {"a\tb", "control character", "control character", "control character"},
      {"a\x7f", "control character", "control character", "control character"},
      {"a\xc2\x9b", "control character", "control character", "control character"},
      {"a\xff", "not UTF-8", "not UTF-8", "not UTF-8"},
      {"a$b", "", "'$'", ""},
      {"a=b", "", "'='", ""},
      {"a,b", "", "','", ""},
      {"(a)", "", "'('", ""},
      {"a'b", "", "'''", ""},
      {" a", "", "space", ""},
      {"a ", "", "space", ""},
  };
  for (const auto& c : cases) {
    // The pairs point at the strings of the current case, which outlive the inner loop.
    const std::pair<Format, const std::string*> want[] = {
        {Format::Icinga2, &c.icinga2}, {Format::Nagios, &c.nagios}, {Format::Json, &c.json}};
    for (const auto& [f, w] : want) {
      const std::string got = nameProblem(f, c.name);
      // The accepted names need their own comparison, because every string contains the empty
      // string and HasSubstr would pass for any reason.
      if (w->empty())
        EXPECT_EQ(got, "") << "format " << static_cast<int>(f) << " name " << c.name;
      else
        EXPECT_THAT(got, HasSubstr(*w)) << "format " << static_cast<int>(f) << " name " << c.name;
    }
  }
}

TEST(Render, RefusedObjectsAreNamedAndLeftOut) {
  // Three of the four must be refused: a host with a bad name, a service with a good name on that
  // host, and a service whose own name is bad.
  const std::vector<CoreObject> objs = {host("bad!host", 60), service("bad!host", "disk"), service("web1", "a!b"),
                                        service("web1", "fine")};
  const Rendered r = render(Format::Icinga2, objs, {});
  // Stops the test if the count is wrong, since the lines below index into the list. The entries
  // come in the order of the input.
  ASSERT_EQ(r.refused.size(), 3u);
  EXPECT_EQ(r.refused[0].object, "host \"bad!host\"");
  EXPECT_THAT(r.refused[0].reason, HasSubstr("its host name: the name holds '!'"));
  // The service's own name is fine, but its host has been left out, and Icinga 2 doesn't load a
  // service whose host is missing.
  EXPECT_EQ(r.refused[1].object, "service \"disk\" on host \"bad!host\"");
  EXPECT_EQ(r.refused[1].check, "disk");
  EXPECT_EQ(r.refused[1].file, "/etc/ostrell/checks/x.json");
  // The reason says which of the two names is at fault, here the service's.
  EXPECT_THAT(r.refused[2].reason, HasSubstr("its service name: the name holds '!'"));
  EXPECT_THAT(r.text, HasSubstr("object Service \"fine\""));
  // A refused name must leave no trace in the text, not even as the host_name of another object.
  EXPECT_THAT(r.text, Not(HasSubstr("a!b")));
  EXPECT_THAT(r.text, Not(HasSubstr("bad!host")));
}

TEST(Render, Icinga2) {
  // The service is named disk "C:\" and ends in a backslash and a quote. Left unescaped, that
  // backslash would escape the quote after it. The template name holds quotes as well, so the
  // import line is tested the same way.
  const Rendered r =
      render(Format::Icinga2, {host("router", 120), host("web1", std::nullopt), service("web1", "disk \"C:\\\"")},
             {.templateName = "site \"svc\""});
  EXPECT_TRUE(r.refused.empty());
  // The import comes first so that the lines after it win over the template. The active check is
  // the dummy command, which reports state 2 (critical) if it ever runs. Its interval is the
  // freshness threshold, 120 s, and one attempt is enough to make the state hard.
  EXPECT_THAT(r.text, HasSubstr("object Host \"router\" {\n"
                                "  import \"site \\\"svc\\\"\"\n"
                                "  check_command = \"dummy\"\n"
                                "  enable_active_checks = true\n"
                                "  enable_passive_checks = true\n"
                                "  check_interval = 120s\n"
                                "  retry_interval = 120s\n"
                                "  max_check_attempts = 1\n"
                                "  vars.dummy_state = 2\n"
                                "  vars.dummy_text = \"no result from the agent for 2m\"\n"
                                "}\n"));
  // This host has no results of its own to wait for, so active checks are off and there are no
  // interval or dummy lines. The match runs to the closing brace, so an extra line would fail it.
  EXPECT_THAT(r.text, HasSubstr("object Host \"web1\" {\n"
                                "  import \"site \\\"svc\\\"\"\n"
                                "  check_command = \"dummy\"\n"
                                "  enable_active_checks = false\n"
                                "  enable_passive_checks = true\n"
                                "}\n"));
  // A silent service becomes 3 (unknown) where a silent host gets 2. The threshold of 180 s
  // appears both as the interval and as "3m" in the text.
  EXPECT_THAT(r.text, HasSubstr("object Service \"disk \\\"C:\\\\\\\"\" {\n"
                                "  import \"site \\\"svc\\\"\"\n"
                                "  host_name = \"web1\"\n"
                                "  check_command = \"dummy\"\n"
                                "  enable_active_checks = true\n"
                                "  enable_passive_checks = true\n"
                                "  check_interval = 180s\n"
                                "  retry_interval = 180s\n"
                                "  max_check_attempts = 1\n"
                                "  vars.dummy_state = 3\n"
                                "  vars.dummy_text = \"no result from the agent for 3m\"\n"
                                "}\n"));
}

// The attrs of the API's creation of a missing object are the ones the
// Icinga 2 text declares, the host's name left to the object's own name.
TEST(Render, Icinga2AttrsForTheApi) {
  // The three kinds of object: a service, a host with its own check, and a host that exists only
  // for its services. The nested values use dotted keys such as vars.dummy_state.
  const struct {
    const char* name;
    CoreObject object;
    const char* json;
  } cases[] = {
      {"service", service("web1", "disk", 300),
       R"({"check_command":"dummy","check_interval":300,"enable_active_checks":true,"enable_passive_checks":true,)"
       R"("max_check_attempts":1,"retry_interval":300,"vars.dummy_state":3,)"
       R"("vars.dummy_text":"no result from the agent for 5m"})"},
      {"host", host("web1", 120),
       R"({"check_command":"dummy","check_interval":120,"enable_active_checks":true,"enable_passive_checks":true,)"
       R"("max_check_attempts":1,"retry_interval":120,"vars.dummy_state":2,)"
       R"("vars.dummy_text":"no result from the agent for 2m"})"},
      {"host for its services", host("web1", std::nullopt),
       R"({"check_command":"dummy","enable_active_checks":false,"enable_passive_checks":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as parsed JSON, so spacing in the expected string doesn't matter.
    EXPECT_EQ(icinga2AttrsJson(c.object), nlohmann::json::parse(c.json));
    // Each attribute is a line of the text, as written there.
    const std::string text = render(Format::Icinga2, {c.object}, {}).text;
    // The two leading spaces and the " = " tie the match to a whole attribute name at the start of
    // a line. Only the names are compared here; the values are covered by the JSON above.
    for (const Icinga2Attr& a : icinga2Attrs(c.object)) EXPECT_THAT(text, HasSubstr("  " + a.name + " = ")) << a.name;
  }
}

TEST(Render, Nagios) {
  const Rendered r = render(Format::Nagios, {host("router", 120), host("web1", std::nullopt), service("web1", "disk")},
                            {.templateName = "site-svc", .commands = true});
  EXPECT_TRUE(r.refused.empty());
  EXPECT_THAT(r.text, HasSubstr(nagiosStaleCommand()));
  // The first argument is the state and the second the text. The text holds spaces, so it is
  // quoted to reach the plugin as one argument.
  EXPECT_EQ(nagiosStaleCommand(),
            "define command {\n"
            "    command_name            ostrell-stale\n"
            "    command_line            /usr/lib/nagios/plugins/check_dummy $ARG1$ \"$ARG2$\"\n"
            "}\n");
  // Nagios works differently from Icinga 2 here: active checks stay off, and freshness checking
  // runs check_command only when no result has come for 120 s. The '!' signs separate the command
  // from its two arguments.
  EXPECT_THAT(r.text, HasSubstr("define host {\n"
                                "    use                     site-svc\n"
                                "    host_name               router\n"
                                "    check_command           ostrell-stale!2!no result from the agent for 2m\n"
                                "    active_checks_enabled   0\n"
                                "    passive_checks_enabled  1\n"
                                "    check_freshness         1\n"
                                "    freshness_threshold     120\n"
                                "    max_check_attempts      1\n"
                                "}\n"));
  // With no threshold, freshness checking is off and both the threshold and the command are left
  // out, so this host is never marked as stale.
  EXPECT_THAT(r.text, HasSubstr("define host {\n"
                                "    use                     site-svc\n"
                                "    host_name               web1\n"
                                "    active_checks_enabled   0\n"
                                "    passive_checks_enabled  1\n"
                                "    check_freshness         0\n"
                                "    max_check_attempts      1\n"
                                "}\n"));
  // Same form as the host, with state 3 and 180 s, plus the service_description line.
  EXPECT_THAT(r.text, HasSubstr("define service {\n"
                                "    use                     site-svc\n"
                                "    host_name               web1\n"
                                "    service_description     disk\n"
                                "    check_command           ostrell-stale!3!no result from the agent for 3m\n"
                                "    active_checks_enabled   0\n"
                                "    passive_checks_enabled  1\n"
                                "    check_freshness         1\n"
                                "    freshness_threshold     180\n"
                                "    max_check_attempts      1\n"
                                "}\n"));
  // Without --commands the definition is left to the site (printed once).
  EXPECT_THAT(render(Format::Nagios, {}, {}).text, Not(HasSubstr("define command")));
}

TEST(Render, JsonOneRecordPerLine) {
  // A quote, a backslash and a non-ASCII letter in one name, to show that it survives being
  // written and parsed again.
  CoreObject odd = service("web1", "a\"b\\c é");
  odd.timeoutNs.reset();
  // Half a second, so the interval has to be written as 0.5; whole seconds would turn it into 0.
  odd.intervalNs = 500'000'000;
  const Rendered r = render(Format::Json, {host("router", 120), host("web1", std::nullopt), odd}, {});
  EXPECT_TRUE(r.refused.empty());
  // ordered_json keeps the keys in the order they were written, so the dump below checks their
  // order too.
  const auto j = nlohmann::ordered_json::parse(r.text);
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0].dump(), R"({"type":"host","host":"router","service":null,"check":null,"interval":30,"timeout":null,)"
                         R"("freshness_threshold":120,"disabled":false})");
  // A missing value is written as null and its key stays, so every record has the same fields.
  EXPECT_EQ(j[1]["freshness_threshold"], nullptr);
  EXPECT_EQ(j[2]["service"], "a\"b\\c é");
  EXPECT_EQ(j[2]["interval"], 0.5);
  EXPECT_EQ(j[2]["timeout"], nullptr);
  EXPECT_EQ(std::count(r.text.begin(), r.text.end(), '\n'), 5);  // [, three records, ]
  // An empty list still prints a valid JSON document.
  EXPECT_EQ(render(Format::Json, {}, {}).text, "[]\n");
}

// Renders one list twice in each format, so any value that changes between calls would break the
// comparison.
TEST(Render, SameObjectsSameBytes) {
  const std::vector<CoreObject> objs = {host("router", 120), service("web1", "disk"), service("web1", "load")};
  for (Format f : {Format::Icinga2, Format::Nagios, Format::Json})
    EXPECT_EQ(render(f, objs, {}).text, render(f, objs, {}).text);
}

TEST(Format, NamesAndTemplates) {
  EXPECT_EQ(parseFormat("icinga2"), Format::Icinga2);
  EXPECT_EQ(parseFormat("nagios"), Format::Nagios);
  // A second accepted spelling that gives the Nagios format; the error message below doesn't list
  // it.
  EXPECT_EQ(parseFormat("naemon"), Format::Nagios);
  EXPECT_EQ(parseFormat("json"), Format::Json);
  // The name must match in full, so a shortened "icinga" is refused.
  ASSERT_FALSE(parseFormat("icinga"));
  EXPECT_EQ(parseFormat("icinga").error().text(), "--format=icinga is not one of icinga2, nagios, json");
  EXPECT_TRUE(checkTemplate(Format::Nagios, "generic-service"));
  // Nagios reads a comma in "use" as a list of templates, so one name with a comma would be taken
  // for two.
  ASSERT_FALSE(checkTemplate(Format::Nagios, "a,b"));
  EXPECT_THAT(checkTemplate(Format::Nagios, "a,b").error().text(), HasSubstr("--template=\"a,b\": the name holds ','"));
  // JSON records import nothing, so even a harmless template name is an error.
  EXPECT_FALSE(checkTemplate(Format::Json, "x"));
}

}  // namespace
}  // namespace ostrell::exports
