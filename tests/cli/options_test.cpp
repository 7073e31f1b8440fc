/*
 * Checks parseArgs() by itself: how options, attached values, clusters, plain words and
 * environment variables turn into the parsed arguments, and which text goes to which stream. Each
 * case feeds a list of words and a made-up environment through lookupIn() and compares the result
 * with a Want, or with an expected error. Every case has its own pair of streams, and both are
 * compared in full, so stray output fails a test as surely as a wrong field. The last test holds
 * the help text to the letter.
 */
#include "cli/options.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <vector>

namespace ostrell::cli {
namespace {

using Env = std::map<std::string, std::string>;

// The map is copied into the returned function, so the lookup doesn't depend on the caller's map
// staying alive. A missing key gives nullopt and an empty value gives "", two cases the parser
// treats differently: an unset OSTRELL_CONF leaves the default path, an empty one makes the path
// empty.
EnvLookup lookupIn(const Env& env) {
  return [env](const std::string& k) -> std::optional<std::string> {
    auto it = env.find(k);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// The defaults are what an empty command line yields, so a row names just the fields it changes.
// Designated initializers must follow the order of declaration, so moving a field here breaks rows
// that list it in the old order.
struct Want {
  bool v = false, V = false, i = false, u = false, d = false, k = false;
  std::string conf = config::kDefaultConfPath;
  bool t = false;
  // Optional, because "--run=" asks for a check with an empty name, which is not the same as no
  // --run at all.
  std::optional<std::string> run = std::nullopt;
  bool n = false;
  bool status = false;
  std::vector<std::string> names = {};
  bool json = false;
};

// Command lines that parse without complaint. When an option is repeated the last value stands:
// "--run=x --run=y" gives "y". A value is split at its first equals sign only, so "--run=a=b"
// gives "a=b".
TEST(Options, Table) {
  static const struct {
    std::vector<std::string> args;
    // The command line beats the environment: "--config=/cmd.conf" wins over "/env.conf", and with
    // -d given even OSTRELL_DEBUG=bogus passes, though the same kind of value is an error when the
    // flag is absent. A bare -c brings no value, so OSTRELL_CONF still applies.
    Env env;
    Want want;
  } cases[] = {
      {{}, {}, {}},
      {{"-v", "-V"}, {}, {.v = true, .V = true}},
      {{"-Vv"}, {}, {.v = true, .V = true}},
      {{"--version", "--detail", "--install", "--uninstall", "--debug", "--keylog"},
       {},
       {.v = true, .V = true, .i = true, .u = true, .d = true, .k = true}},
      {{"-i", "-u"}, {}, {.i = true, .u = true}},
      {{"-dk"}, {}, {.d = true, .k = true}},
      // -c and --config take their value only when attached (a separate
      // word is ignored and said: Options.WordAfterBareConfigIsSaid).
      {{"-c/x.conf"}, {}, {.conf = "/x.conf"}},
      {{"-c=/x.conf"}, {}, {.conf = "/x.conf"}},
      {{"--config=/x.conf"}, {}, {.conf = "/x.conf"}},
      {{"--config="}, {}, {.conf = ""}},
      {{"-c="}, {}, {.conf = ""}},
      {{"-dc/x.conf"}, {}, {.d = true, .conf = "/x.conf"}},
      {{"-c"}, {{"OSTRELL_CONF", "/env.conf"}}, {.conf = "/env.conf"}},
      {{"--config=/cmd.conf"}, {{"OSTRELL_CONF", "/env.conf"}}, {.conf = "/cmd.conf"}},
      {{}, {{"OSTRELL_CONF", ""}}, {.conf = ""}},
      // Positional arguments are ignored; after "--" everything is positional.
      {{"--", "-v", "--nope"}, {}, {}},
      {{"run", "-", "-k"}, {}, {.k = true}},
      // Bool environment values.
      {{}, {{"OSTRELL_DEBUG", ""}}, {.d = true}},
      {{}, {{"OSTRELL_DEBUG", "0"}}, {}},
      {{}, {{"OSTRELL_DEBUG", "True"}, {"OSTRELL_KL", "t"}}, {.d = true, .k = true}},
      {{}, {{"OSTRELL_DEBUG", "FALSE"}, {"OSTRELL_KL", "1"}}, {.k = true}},
      {{"-d"}, {{"OSTRELL_DEBUG", "0"}}, {.d = true}},
      {{"-d"}, {{"OSTRELL_DEBUG", "bogus"}}, {.d = true}},
      // The operators' tools.
      {{"-t"}, {}, {.t = true}},
      {{"--test", "-c=/x.conf"}, {}, {.conf = "/x.conf", .t = true}},
      {{"-dt"}, {}, {.d = true, .t = true}},
      {{"--run=disk root"}, {}, {.run = "disk root"}},
      {{"--run="}, {}, {.run = ""}},
      {{"--run=a", "-n"}, {}, {.run = "a", .n = true}},
      {{"--dry-run", "--run=a=b"}, {}, {.run = "a=b", .n = true}},
      {{"-nd", "--run=x", "--run=y"}, {}, {.d = true, .run = "y", .n = true}},
      // A first positional "status" asks the running agent; the rest name checks.
      {{"status"}, {}, {.status = true}},
      {{"-c/x.conf", "status", "disk", "--json", "load avg"},
       {},
       {.conf = "/x.conf", .status = true, .names = {"disk", "load avg"}, .json = true}},
      {{"status", "--", "-odd-name"}, {}, {.status = true, .names = {"-odd-name"}}},
      {{"--", "status", "x"}, {}, {.status = true, .names = {"x"}}},
      {{"x", "status"}, {}, {}},
      {{"--json"}, {}, {.json = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + ::testing::PrintToString(c.env));
    std::ostringstream out, err;
    auto r = parseArgs("ostrell", c.args, lookupIn(c.env), out, err);
    // Stops the test here on an error, since the lines below read the parsed value through r.
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(r->Version, c.want.v);
    EXPECT_EQ(r->DetailVersion, c.want.V);
    EXPECT_EQ(r->Install, c.want.i);
    EXPECT_EQ(r->Uninstall, c.want.u);
    EXPECT_EQ(r->DoDebug, c.want.d);
    EXPECT_EQ(r->EnableKeylog, c.want.k);
    EXPECT_EQ(r->Conf, c.want.conf);
    EXPECT_EQ(r->Test, c.want.t);
    // Compares optionals, so an absent name and an empty one count as different.
    EXPECT_EQ(r->Run, c.want.run);
    EXPECT_EQ(r->DryRun, c.want.n);
    EXPECT_EQ(r->Status, c.want.status);
    // Holds the words after "status" in their order. In the row "x status" the command isn't the
    // first plain word, so Status stays false and the list empty.
    EXPECT_EQ(r->StatusNames, c.want.names);
    EXPECT_EQ(r->Json, c.want.json);
    EXPECT_EQ(out.str(), "");
    // Ignored plain words such as "run" and "-" pass without a note; the word after a bare -c is
    // the exception, tested next.
    EXPECT_EQ(err.str(), "");
  }
}

// The word stays ignored, as always, but the user hears of it, and it does
// not take the place of the first positional: "status" after it still asks
// the running agent, whatever the order of the options.
TEST(Options, WordAfterBareConfigIsSaid) {
  // The note repeats the option in the form the user typed, -c or --config, and a cluster such as
  // "-dc" is reported as -c. In "status -c /etc/x.conf disk" the path is dropped from the names
  // too, leaving just "disk".
  static const struct {
    std::vector<std::string> args;
    Want want;
    // Empty where nothing may be said. With "-c status x" the following word is taken as the
    // command, not as a misplaced path.
    const char* note;
  } cases[] = {
      {{"-c", "/x.conf"}, {}, "the word '/x.conf' after -c is ignored; write -c=/x.conf\n"},
      {{"--config", "/x.conf"}, {}, "the word '/x.conf' after --config is ignored; write --config=/x.conf\n"},
      {{"-t", "-c", "/etc/x.conf"}, {.t = true}, "the word '/etc/x.conf' after -c is ignored; write -c=/etc/x.conf\n"},
      {{"-c", "/etc/x.conf", "-t"}, {.t = true}, "the word '/etc/x.conf' after -c is ignored; write -c=/etc/x.conf\n"},
      {{"-dc", "/x.conf"}, {.d = true}, "the word '/x.conf' after -c is ignored; write -c=/x.conf\n"},
      {{"-c", "/etc/x.conf", "status"},
       {.status = true},
       "the word '/etc/x.conf' after -c is ignored; write -c=/etc/x.conf\n"},
      {{"status", "-c", "/etc/x.conf", "disk"},
       {.status = true, .names = {"disk"}},
       "the word '/etc/x.conf' after -c is ignored; write -c=/etc/x.conf\n"},
      {{"-c", "/x.conf", "--run=disk", "-n"},
       {.run = "disk", .n = true},
       "the word '/x.conf' after -c is ignored; write -c=/x.conf\n"},
      // Nothing to say: an option, or the status command, follows.
      {{"-c", "-t"}, {.t = true}, ""},
      {{"-c", "status", "x"}, {.status = true, .names = {"x"}}, ""},
      {{"-c=/x.conf", "/y"}, {.conf = "/x.conf"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream out, err;
    // The environment is empty, so the path can come only from the command line or the default.
    auto r = parseArgs("ostrell", c.args, lookupIn({}), out, err);
    ASSERT_TRUE(r) << r.error().msg;
    // In the rows with a note this is the default path, which shows that the ignored word wasn't
    // used as the value after all.
    EXPECT_EQ(r->Conf, c.want.conf);
    EXPECT_EQ(r->Test, c.want.t);
    EXPECT_EQ(r->DoDebug, c.want.d);
    EXPECT_EQ(r->Run, c.want.run);
    EXPECT_EQ(r->DryRun, c.want.n);
    EXPECT_EQ(r->Status, c.want.status);
    EXPECT_EQ(r->StatusNames, c.want.names);
    EXPECT_EQ(out.str(), "");
    // Equality with the full stream means the note is printed once, with its newline and nothing
    // else.
    EXPECT_EQ(err.str(), c.note);
  }
}

// The message names the single option at fault, not the cluster or the value: "-dx" reports `x',
// "-dv=" reports -v, and "--nope=1" reports `nope'. A switch refuses any attached value, even
// "true" or an empty one.
TEST(Options, Errors) {
  static const struct {
    std::vector<std::string> args;
    // Bool values are matched exactly, without trimming: " 1" is refused although "1" is accepted,
    // and the message quotes the value so that the blank can be seen. A bad variable fails the
    // parse even when the command line is fine, as in the -d row with OSTRELL_KL.
    Env env;
    ErrKind kind;
    const char* msg;
  } cases[] = {
      {{"-x"}, {}, ErrUnknownFlag, "unknown flag `x'"},
      {{"-dx"}, {}, ErrUnknownFlag, "unknown flag `x'"},
      {{"--nope"}, {}, ErrUnknownFlag, "unknown flag `nope'"},
      {{"--nope=1"}, {}, ErrUnknownFlag, "unknown flag `nope'"},
      {{"--debug=x"}, {}, ErrNoArgumentForBool, "bool flag `-d, --debug' cannot have an argument"},
      {{"--debug=true"}, {}, ErrNoArgumentForBool, "bool flag `-d, --debug' cannot have an argument"},
      {{"-k=1"}, {}, ErrNoArgumentForBool, "bool flag `-k, --keylog' cannot have an argument"},
      {{"-dv="}, {}, ErrNoArgumentForBool, "bool flag `-v, --version' cannot have an argument"},
      {{},
       {{"OSTRELL_DEBUG", "yes"}},
       ErrMarshal,
       "invalid argument for flag `-d, --debug' (expected bool): OSTRELL_DEBUG=\"yes\" is not one of 1, t, T, TRUE, "
       "true, True, 0, f, F, FALSE, false, False"},
      {{"-d"},
       {{"OSTRELL_KL", " 1"}},
       ErrMarshal,
       "invalid argument for flag `-k, --keylog' (expected bool): OSTRELL_KL=\" 1\" is not one of 1, t, T, TRUE, "
       "true, True, 0, f, F, FALSE, false, False"},
      // A bare --run would otherwise start the agent instead of running a check.
      {{"--run", "disk"}, {}, ErrExpectedArgument, "expected argument for flag `--run' (write --run=NAME)"},
      {{"export", "--format", "nagios"},
       {},
       ErrExpectedArgument,
       "expected argument for flag `--format' (write --format=VALUE)"},
      {{"--hosts=1"}, {}, ErrNoArgumentForBool, "bool flag `--hosts' cannot have an argument"},
      {{"-t=1"}, {}, ErrNoArgumentForBool, "bool flag `-t, --test' cannot have an argument"},
      {{"--dry-run=yes"}, {}, ErrNoArgumentForBool, "bool flag `-n, --dry-run' cannot have an argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream out, err;
    auto r = parseArgs("ostrell", c.args, lookupIn(c.env), out, err);
    // Must hold before r.error() is read below.
    ASSERT_FALSE(r);
    // The tag tells which family the code belongs to, so the two are checked together.
    EXPECT_EQ(r.error().tag, kFlagsTag);
    EXPECT_EQ(r.error().code, c.kind);
    EXPECT_EQ(r.error().msg, c.msg);
    // Only the help request counts as quiet; these errors have to be reported.
    EXPECT_FALSE(isQuiet(r.error()));
    EXPECT_EQ(out.str(), "");
    // parseArgs() prints the message itself, unstamped. This is the first of the two lines that
    // Dispatch.ParseErrorsAreReportedTwice looks for.
    EXPECT_EQ(err.str(), std::string(c.msg) + "\n");
  }
}

// Asking for help comes back as an error, so that the caller stops, but a quiet one. In the last
// row --help comes before the unknown -x, and the outcome is the help text with no complaint about
// -x.
TEST(Options, HelpIsQuietAndPrintedOnOutput) {
  // The first element spells out its type because the compiler can't deduce the list's type from
  // bare braces; the later elements then convert to it.
  for (std::vector<std::string> args : {std::vector<std::string>{"-h"}, {"--help"}, {"-dh"}, {"-v", "--help", "-x"}}) {
    std::ostringstream out, err;
    auto r = parseArgs("ostrell", args, lookupIn({}), out, err);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrHelp);
    EXPECT_TRUE(isQuiet(r.error()));
    // usage() returns its text without a final newline, and the one expected here is added when it
    // is printed.
    EXPECT_EQ(out.str(), usage("ostrell") + "\n");
    EXPECT_EQ(err.str(), "");
  }
}

// The whole text is compared, so a change to an option's wording, order, default or spacing has to
// be made here as well. Options without a short letter are indented to line up with the long names
// above them, a trailing equals sign marks those that take a value, and the bracketed names are
// the environment variables read when the option is absent.
TEST(Options, UsageText) {
  EXPECT_EQ(usage("ostrell"),
            "Usage:\n"
            "  ostrell [OPTIONS]\n"
            "  ostrell [OPTIONS] status [NAME...]\n"
            "  ostrell [OPTIONS] export [NAME...]\n"
            "\n"
            "Application Options:\n"
            "  -v, --version    Print the version and exit.\n"
            "  -V, --detail     Print detailed version info and exit.\n"
            "  -i, --install    If specified, install the service and exit. (Only supported on systemd systems.)\n"
            "  -u, --uninstall  If specified, uninstall the service and exit. Takes precedence over -i/--install. "
            "(Only supported on systemd systems.)\n"
            "  -d, --debug      If specified, enable debug logging. This may log potentially sensitive information, "
            "so be careful. [$OSTRELL_DEBUG]\n"
            "  -c, --config=    The configuration file for Ostrell itself. It is not required if the defaults are "
            "acceptable and you have per-check NSCA-NG PSK configured. (default: /etc/ostrell/ostrell.conf) "
            "[$OSTRELL_CONF]\n"
            "  -k, --keylog     If specified, enable SSLKEYLOGFILE behavior in the log. YOU ALMOST ASSUREDLY DO NOT "
            "WANT TO DO THIS. [$OSTRELL_KL]\n"
            "  -t, --test       Load the configuration and every check definition as a start would, print every "
            "problem and a summary, and exit; writes nothing. Exits 0 only when everything loads.\n"
            "      --run=       Run the check of this name once, now, as the agent would, print the result line and "
            "send it to the check's server, then exit.\n"
            "  -n, --dry-run    With --run: print the result line but do not send it.\n"
            "      --json       With status: print the running agent's answer as JSON (its keys are listed in "
            "ostrell(8)).\n"
            "      --format=    With export: the form of the objects, icinga2, nagios (also for Naemon) or json. "
            "(default: icinga2)\n"
            "      --template=  With export: every object imports (Icinga 2) or uses (Nagios) the site's template of "
            "this name.\n"
            "      --hosts      With export: also a host object for every host the services name.\n"
            "      --commands   With export --format=nagios: also print the stale command's definition.\n"
            "      --disabled   With export: include the disabled checks.\n"
            "\n"
            "Help Options:\n"
            "  -h, --help       Show this help message");
}

}  // namespace
}  // namespace ostrell::cli
