/*
 * Drives the program's start-up through dispatch() with fake layers, and checks which of them are
 * called and in what order, which arguments they get, and what ends up on the two streams and in
 * the exit status. Harness supplies the callbacks, the environment and the streams; its run()
 * passes them to dispatch(), and the tests then read the record left in its fields. Log lines
 * travel through a Recorder that writes back into the same Harness. Those fields accumulate and
 * nothing resets them, so each table row builds a Harness of its own.
 */
#include "cli/dispatch.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <vector>

#include "version/version.h"

namespace ostrell::cli {
namespace {

// Matches 20 characters, the trailing space included: 10 for the date, 1 space, 8 for the time, 1
// space. The substr(20) calls below rely on that width to cut the stamp off.
const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// Keeps lines and shutdowns where the test can read them after the logger
// has gone.
class Recorder : public log::Target {
 public:
  // Both pointers are borrowed, so what they point to must outlive the logger that owns this
  // target.
  Recorder(std::vector<std::string>* lines, int* shutdowns) : lines_(lines), shutdowns_(shutdowns) {}
  Result<> setup() override { return {}; }
  // The source location is dropped, so the expected lines don't change when the logging code
  // moves.
  void write(log::Severity sev, const std::source_location&, std::string_view text) override {
    lines_->push_back(std::string(log::word(sev)) + " " + std::string(text));
  }
  // A counter rather than a flag, so that a second shutdown would show up as 2.
  void shutdown() override { ++*shutdowns_; }
  std::string_view kind() const override { return "recorder"; }

 private:
  std::vector<std::string>* lines_;
  int* shutdowns_;
};

// Fake layers that record what start-up asked of them.
struct Harness {
  // One entry per callback, in call order. Comparing the whole vector therefore also proves that
  // no other layer was reached.
  std::vector<std::string> calls;
  // Left alone, these mean success; a test assigns fail(...) to make the matching layer fail.
  Result<> installErr, uninstallErr, runErr;
  std::optional<Error> logErr;
  bool debugAsked = false;
  // Returned by the four tool callbacks, so a test can tell that their status is passed through
  // unchanged.
  int toolStatus = 0;
  // The arguments of the last agent or tool call. The install, uninstall and getLog callbacks
  // receive none, so they leave it at its defaults.
  Args seen;
  std::vector<std::string> lines;
  int shutdowns = 0;
  // Stands in for the process environment, so variables set on the build machine can't sway a
  // test.
  std::map<std::string, std::string> env;
  std::ostringstream out, err;

  // The callbacks capture this and write into the fields, so the Harness has to stay in place for
  // the whole call.
  int run(std::vector<std::string> args) {
    Actions act{
        .install =
            [this] {
              calls.push_back("install");
              return installErr;
            },
        .uninstall =
            [this] {
              calls.push_back("uninstall");
              return uninstallErr;
            },
        .getLog = [this](bool debug) -> Result<std::unique_ptr<log::Logger>> {
          calls.push_back("getLog");
          debugAsked = debug;
          // The call is recorded before this point, so a failed getLog still appears in calls.
          if (logErr) return fail(*logErr);
          auto l = std::make_unique<log::Logger>(debug);
          // The logger owns the Recorder, but the lines and the count live in the Harness and
          // remain readable once the logger is destroyed.
          l->addTarget("default", std::make_unique<Recorder>(&lines, &shutdowns));
          return l;
        },
        .runAgent =
            [this](const Args& a, log::Logger&) {
              calls.push_back("run");
              seen = a;
              return runErr;
            },
        .testConfig =
            [this](const Args& a, std::ostream& o, std::ostream&) {
              calls.push_back("test");
              seen = a;
              o << "tested\n";
              return toolStatus;
            },
        .runOnce =
            [this](const Args& a, std::ostream& o, std::ostream&) {
              calls.push_back("run once");
              seen = a;
              o << "ran\n";
              return toolStatus;
            },
        .status =
            [this](const Args& a, std::ostream& o, std::ostream&) {
              calls.push_back("status");
              seen = a;
              o << "status\n";
              return toolStatus;
            },
        .exportObjects =
            [this](const Args& a, std::ostream& o, std::ostream&) {
              calls.push_back("export");
              seen = a;
              o << "export\n";
              return toolStatus;
            },
    };
    EnvLookup lookup = [this](const std::string& k) -> std::optional<std::string> {
      auto it = env.find(k);
      // Unset and empty are kept apart: a key stored with "" comes back as an empty string, which
      // DebugAddsExtendedVersionLine needs to switch debugging on.
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return dispatch("ostrell", args, lookup, act, out, err);
  }
  const std::vector<std::string>& texts() const { return lines; }
};

std::string shortText() { return version::Version().Short(); }

// The short form wins in either order and inside a cluster: "-V -v" and "-Vv" both print Short().
// With "-vV -i" the version is printed and nothing is installed, hence the check that calls is
// empty.
TEST(Dispatch, VersionOptionsWinAndShortBeatsDetail) {
  static const struct {
    std::vector<std::string> args;
    bool detail;
  } cases[] = {
      {{"-v"}, false},        {{"-v", "-V"}, false}, {{"-V", "-v"}, false},      {{"-Vv"}, false},
      {{"-vV", "-i"}, false}, {{"-V"}, true},        {{"--detail", "-u"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Harness h;
    EXPECT_EQ(h.run(c.args), 0);
    const auto b = version::Version();
    EXPECT_EQ(h.out.str(), (c.detail ? b.Detail() : b.Short()) + "\n");
    EXPECT_EQ(h.err.str(), "");
    EXPECT_TRUE(h.calls.empty());
    // An ASSERT, because the next line dereferences Ver.
    ASSERT_TRUE(version::Ver);
    EXPECT_EQ(version::Ver->Short(), b.Short());
  }
}

TEST(Dispatch, HelpEndsQuietly) {
  Harness h;
  EXPECT_EQ(h.run({"-h"}), 0);
  EXPECT_EQ(h.out.str(), usage("ostrell") + "\n");
  EXPECT_EQ(h.err.str(), "");
  EXPECT_TRUE(h.calls.empty());
}

// The message appears first as a bare line and then again behind a time stamp, and no layer is
// called.
TEST(Dispatch, ParseErrorsAreReportedTwice) {
  static const struct {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* msg;
  } cases[] = {
      {{"--debug=x"}, {}, "bool flag `-d, --debug' cannot have an argument"},
      {{"--bogus"}, {}, "unknown flag `bogus'"},
      {{}, {{"OSTRELL_KL", "maybe"}}, "invalid argument for flag `-k, --keylog' (expected bool)"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.env = c.env;
    EXPECT_NE(h.run(c.args), 0);
    const std::string e = h.err.str();
    const size_t nl = e.find('\n');
    ASSERT_NE(nl, std::string::npos) << e;
    // A match at position 0 is a prefix test, so the table may leave out the tail of a long
    // message, as the OSTRELL_KL row does after "(expected bool)".
    EXPECT_EQ(e.substr(0, nl).find(c.msg), 0u) << e;
    const std::string second = e.substr(nl + 1);
    std::smatch m;
    EXPECT_TRUE(std::regex_search(second, m, stamp) && m.position(0) == 0) << e;
    // The right-hand side includes the newline, so equality also shows that nothing follows the
    // second line.
    EXPECT_EQ(second.substr(20), e.substr(0, nl + 1));
    EXPECT_EQ(h.out.str(), "");
    EXPECT_TRUE(h.calls.empty());
  }
}

// Uninstalling wins over installing in both orders, and then install isn't called at all.
TEST(Dispatch, InstallAndUninstall) {
  static const struct {
    std::vector<std::string> args;
    const char* call;
    bool fails;
  } cases[] = {
      {{"-i"}, "install", false},    {{"-u"}, "uninstall", false}, {{"-i", "-u"}, "uninstall", false},
      {{"-ui"}, "uninstall", false}, {{"-i"}, "install", true},    {{"--uninstall"}, "uninstall", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Harness h;
    // Both results are set, so the row fails whichever of the two it calls.
    if (c.fails) h.installErr = h.uninstallErr = fail("unit file: permission denied");
    const int rc = h.run(c.args);
    EXPECT_EQ(h.calls, std::vector<std::string>{c.call});
    if (c.fails) {
      EXPECT_NE(rc, 0);
      // regex_match has to cover the whole stream, so the failure is reported exactly once, unlike
      // a parse error.
      EXPECT_TRUE(std::regex_match(h.err.str(),
                                   std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} unit file: permission denied\n)")))
          << h.err.str();
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(h.err.str(), "");
    }
  }
}

// The tools report for themselves and pass their status on; the version
// options and installation still come first, and no agent logger is built.
TEST(Dispatch, ToolsGetTheirTurnBeforeTheAgent) {
  // The rows fix the precedence among the tools: "-t --run=x" tests only, "-i -t" installs only,
  // and a status or export command beats -t even when it comes after it. Rows with status 1 show
  // that a tool's failure becomes the exit status without adding anything to the error stream.
  static const struct {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> calls;
    const char* out;
  } cases[] = {
      {{"-t"}, 0, {"test"}, "tested\n"},
      {{"--test"}, 1, {"test"}, "tested\n"},
      {{"-t", "--run=x"}, 0, {"test"}, "tested\n"},
      {{"--run=x"}, 0, {"run once"}, "ran\n"},
      {{"--run=x", "-n"}, 1, {"run once"}, "ran\n"},
      {{"-i", "-t"}, 0, {"install"}, ""},
      {{"status", "-t"}, 0, {"status"}, "status\n"},
      {{"-c=/x.conf", "status", "a", "--json"}, 1, {"status"}, "status\n"},
      {{"export"}, 0, {"export"}, "export\n"},
      {{"export", "a", "b", "--format=nagios", "--hosts"}, 1, {"export"}, "export\n"},
      {{"-t", "export"}, 0, {"export"}, "export\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Harness h;
    h.toolStatus = c.status;
    EXPECT_EQ(h.run(c.args), c.status);
    EXPECT_EQ(h.calls, c.calls);
    EXPECT_EQ(h.out.str(), c.out);
    EXPECT_EQ(h.err.str(), "");
  }
  Harness v;
  EXPECT_EQ(v.run({"-t", "-v"}), 0);
  EXPECT_TRUE(v.calls.empty());
  EXPECT_EQ(v.out.str(), shortText() + "\n");

  // An option that depends on another is refused before any layer is called, with a single stamped
  // line.
  Harness n;
  EXPECT_NE(n.run({"-n"}), 0);
  EXPECT_TRUE(n.calls.empty());
  EXPECT_EQ(n.err.str().substr(20), "-n/--dry-run needs --run=NAME\n");

  Harness j;
  EXPECT_NE(j.run({"--json"}), 0);
  EXPECT_TRUE(j.calls.empty());
  EXPECT_EQ(j.err.str().substr(20), "--json needs the status command: ostrell status --json\n");

  // The export command's options alone start no agent.
  for (const char* opt : {"--format=nagios", "--template=x", "--hosts", "--commands", "--disabled"}) {
    Harness e;
    EXPECT_NE(e.run({opt}), 0);
    EXPECT_TRUE(e.calls.empty());
    EXPECT_EQ(e.err.str().substr(20),
              "--format, --template, --hosts, --commands and --disabled need the export command: ostrell export "
              "--format=nagios\n");
  }
  // What the command gets.
  Harness x;
  // The status isn't checked here; the run only serves to fill seen.
  x.run(
      {"-c=/x.conf", "export", "disk", "load", "--format=json", "--template=t", "--hosts", "--commands", "--disabled"});
  EXPECT_TRUE(x.seen.Export);
  EXPECT_EQ(x.seen.Conf, "/x.conf");
  EXPECT_EQ(x.seen.ExportNames, (std::vector<std::string>{"disk", "load"}));
  EXPECT_EQ(x.seen.Format, "json");
  EXPECT_EQ(x.seen.Template, "t");
  EXPECT_TRUE(x.seen.Hosts && x.seen.Commands && x.seen.Disabled);
}

// Whatever the order, the word after a bare -c is said once and the tool
// asked for still runs; a --run without its name is said once.
TEST(Dispatch, IgnoredWordsAreSaidAndTheToolStillRuns) {
  // These notes carry no time stamp, and since the whole stream is compared, a repeated one would
  // fail. The last row calls nothing: a --run without its name must not fall through to starting
  // the agent.
  static const struct {
    std::vector<std::string> args;
    std::vector<std::string> calls;
    const char* err;
  } cases[] = {
      {{"-t", "-c", "/etc/x.conf"}, {"test"}, "the word '/etc/x.conf' after -c is ignored; write -c=/etc/x.conf\n"},
      {{"-c", "/etc/x.conf", "status"},
       {"status"},
       "the word '/etc/x.conf' after -c is ignored; write -c=/etc/x.conf\n"},
      {{"-c", "/etc/x.conf", "--run=a"},
       {"run once"},
       "the word '/etc/x.conf' after -c is ignored; write -c=/etc/x.conf\n"},
      {{"--run", "dummy"}, {}, "expected argument for flag `--run' (write --run=NAME)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Harness h;
    h.run(c.args);
    EXPECT_EQ(h.calls, c.calls);
    EXPECT_EQ(h.err.str(), c.err);
  }
}

// The logger has to be built before the agent runs. The version line opens the log, "Exiting."
// closes it, and the target is shut down once.
TEST(Dispatch, AgentRunLogsAndShutsDown) {
  Harness h;
  EXPECT_EQ(h.run({}), 0);
  EXPECT_EQ(h.calls, (std::vector<std::string>{"getLog", "run"}));
  EXPECT_FALSE(h.debugAsked);
  EXPECT_EQ(h.seen.Conf, "/etc/ostrell/ostrell.conf");
  EXPECT_FALSE(h.seen.EnableKeylog);
  EXPECT_EQ(h.texts(), (std::vector<std::string>{"INFO main: Ostrell version " + shortText(), "INFO main: Exiting."}));
  EXPECT_EQ(h.shutdowns, 1);
  EXPECT_EQ(h.out.str(), "");
  EXPECT_EQ(h.err.str(), "");
}

TEST(Dispatch, DebugAddsExtendedVersionLine) {
  Harness h;
  // An empty OSTRELL_DEBUG counts as true. The "-v" in the run below comes after "--" and is thus
  // a plain word, so the agent starts instead of printing the version.
  h.env = {{"OSTRELL_DEBUG", ""}, {"OSTRELL_CONF", "/e.conf"}};
  EXPECT_EQ(h.run({"-k", "--", "-v"}), 0);
  EXPECT_TRUE(h.debugAsked);
  EXPECT_EQ(h.seen.Conf, "/e.conf");
  EXPECT_TRUE(h.seen.EnableKeylog);
  const auto b = version::Version();
  EXPECT_EQ(h.texts(), (std::vector<std::string>{"INFO main: Ostrell version " + b.Short(),
                                                 "DEBUG main: Ostrell version (extended): " + b.DetailLine(),
                                                 "INFO main: Exiting."}));
}

TEST(Dispatch, AgentFailures) {
  {
    Harness h;
    // An error of two lines gets one stamp, before its first line; the second is printed as it is.
    h.runErr = fail("first problem\nsecond problem");
    EXPECT_NE(h.run({}), 0);
    EXPECT_TRUE(std::regex_match(h.err.str(),
                                 std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} first problem\nsecond problem\n)")))
        << h.err.str();
    EXPECT_EQ(h.shutdowns, 1);
    // After a failed run "Exiting." is missing from the log, yet the target was still shut down.
    EXPECT_EQ(h.texts(), std::vector<std::string>{"INFO main: Ostrell version " + shortText()});
  }
  {
    Harness h;
    h.logErr = Error("stat /dev/log: permission denied");
    EXPECT_NE(h.run({}), 0);
    // Without a logger the agent must not start, so "run" is absent.
    EXPECT_EQ(h.calls, std::vector<std::string>{"getLog"});
    EXPECT_EQ(h.err.str().substr(20), "stat /dev/log: permission denied\n");
  }
}

}  // namespace
}  // namespace ostrell::cli
