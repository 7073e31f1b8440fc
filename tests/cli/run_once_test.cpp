// `ostrell --run=NAME` through its function, against Debian's real nsca-ng.

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/paths.h"
#include "cli/dispatch.h"
#include "cli/tools.h"
#include "support/nsca_ng_server.h"
#include "support/temp_dir.h"
#include "test_paths.h"

namespace ostrell::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Report {
  int status = -1;
  std::string out, err;
};

// A configuration with one check per entry of `checks` (file name, YAML text).
struct Tree {
  testing::TempDir dir;
  std::string conf;
  Tree(const std::string& server, uint16_t port, const std::string& psk,
       const std::vector<std::pair<std::string, std::string>>& checks, const std::string& nscaExtra = "") {
    fs::create_directory(dir.sub("checks"));
    conf = dir.write("ostrell.conf", "NscaNgID = \"probe-host\"\nConfDir = \"" + dir.sub("checks") +
                                         "\"\n[NSCA]\nServer = \"" + server + "\"\nPort = " + std::to_string(port) +
                                         "\nAuthID = \"tester\"\nPSK = \"" + psk + "\"\n" + nscaExtra);
    for (const auto& [name, text] : checks) dir.write("checks/" + name, text);
  }
};

Report runIt(const std::string& conf, const std::string& name, bool dryRun) {
  Args a;
  a.Conf = conf;
  a.Run = name;
  a.DryRun = dryRun;
  std::ostringstream out, err;
  Report r;
  r.status = runOnce(a, out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

std::string field(const std::string& out, const std::string& key) {
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);)
    if (l.rfind(key + ": ", 0) == 0) return l.substr(key.size() + 2);
  return "<no " + key + ">";
}

const std::string echoCheck =
    "Check Name: disk root\nExecutable: /bin/echo\nArguments:\n  - type: positional\n    value: \"DISK OK; 42% "
    "used|used=42%\"\n    no_val_quotes: true\nRun Delay Period: 1h\n";
const std::string warnCheck =
    "Check Name: gateway\nCheck Type: host\nExecutable: /bin/sh\nArguments:\n  - type: positional\n    value: -c\n  - "
    "type: positional\n    value: \"echo PING slow; exit 1\"\n    no_val_quotes: true\n";

const std::string flagCheck =
    "Check Name: flags\nExecutable: /bin/echo\nArguments:\n  - {type: short, flag: p, value: /}\n"
    "  - {type: short, flag: w, value: 10%, sep: \"\"}\n";

TEST(RunOnce, DryRunPrintsTheLineTheAgentWouldSend) {
  static const struct {
    const char* file;
    const std::string& text;
    const char* name;
    const char* command;
    const char* code;
    const char* state;
    const char* lineAfterTime;
  } cases[] = {
      // Each element is quoted on its own: a space inside one shows.
      {"a.yaml", echoCheck, "disk root", "/bin/echo 'DISK OK; 42% used|used=42%'", "0", "0 (OK)",
       "PROCESS_SERVICE_CHECK_RESULT;probe-host;disk root;0;DISK OK; 42% used|used=42%"},
      {"b.yml", warnCheck, "gateway", "/bin/sh -c 'echo PING slow; exit 1'", "1", "1 (DOWN)",
       "PROCESS_HOST_CHECK_RESULT;gateway;1;PING slow"},
      {"c.yaml", flagCheck, "flags", "/bin/echo '-p /' -w10%", "0", "0 (OK)",
       "PROCESS_SERVICE_CHECK_RESULT;probe-host;flags;0;-p / -w10%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing listens here; a dry run never connects.
    Tree t("127.0.0.1", 9, "k", {{c.file, c.text}});
    const Report r = runIt(t.conf, c.name, true);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(field(r.out, "command"), c.command);
    EXPECT_EQ(field(r.out, "exit code"), c.code);
    EXPECT_EQ(field(r.out, "state"), c.state);
    EXPECT_TRUE(std::regex_match(field(r.out, "run time"), std::regex(R"([0-9.]+(ns|µs|ms|s))"))) << r.out;
    const std::string line = field(r.out, "result line");
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[\d+\] .*)"))) << line;
    EXPECT_EQ(line.substr(line.find(']') + 2), c.lineAfterTime);
    EXPECT_NE(r.out.find("not sent to 127.0.0.1:9 (dry run)\n"), std::string::npos) << r.out;
  }
}

// Whether `s` holds anything a terminal would act on: C0 but tab and line
// feed, DEL, C1 of UTF-8, or a lone byte of C1's range.
bool actsOnATerminal(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) return true;
      ++i;
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0) {
      return true;  // U+0080 to U+009F
    } else if (c < 0xc0) {
      if (c < 0xa0) return true;  // a continuation byte without a lead, in C1's range
      ++i;
    } else {
      i += c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    }
  }
  return false;
}

// A check that paints escape sequences (a new title, a cleared screen, a
// CSI of UTF-8 after "OK") never reaches the operator's terminal raw: the
// result line shows them escaped.
TEST(RunOnce, ACheckCannotPaintTheTerminal) {
  const std::string painter =
      "Check Name: painter\nExecutable: /bin/sh\nArguments:\n  - type: positional\n    value: -c\n  - type: "
      "positional\n    value: \"printf '\\\\033]0;title\\\\007\\\\033[2J' >&2; printf 'OK\\\\302\\\\2332J'\"\n"
      "    no_val_quotes: true\n";
  Tree t("127.0.0.1", 9, "k", {{"p.yaml", painter}});
  const Report r = runIt(t.conf, "painter", true);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(actsOnATerminal(r.out)) << r.out;
  EXPECT_FALSE(actsOnATerminal(r.err)) << r.err;
  const std::string line = field(r.out, "result line");
  EXPECT_TRUE(line.ends_with(";painter;0;OK\\u009b2J")) << line;
}

// The check definitions the README and the man page show, each run once
// (dry) with Debian's real monitoring plugins: each gives the state its
// plugin means for this machine, not the CRITICAL of a misread argument.
TEST(RunOnce, DocumentedExamplesGiveThePluginsIntendedState) {
  const std::string plugins = "/usr/lib/nagios/plugins";
  if (!fs::exists(plugins + "/check_disk"))
    GTEST_SKIP() << plugins << "/check_disk is missing: install monitoring-plugins-basic (scripts/deps.sh)";
  // What each plugin's example means here: check_disk of / against 10% and
  // 5% free, whichever this machine's disk gives (a plugin that misreads its
  // path answers CRITICAL, "/ is not accessible", whatever the disk holds).
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs("/", &vfs), 0);
  const double freePct = 100.0 * static_cast<double>(vfs.f_bavail) / static_cast<double>(vfs.f_blocks);
  if (freePct > 9.5 && freePct < 10.5)
    GTEST_SKIP() << "/ is at the example's warning threshold: " << freePct << "% free";
  const std::map<std::string, std::string> intended = {{"check_disk", freePct > 10  ? "0 (OK)"
                                                                      : freePct > 5 ? "1 (WARNING)"
                                                                                    : "2 (CRITICAL)"}};
  size_t seen = 0;
  for (const char* doc : {"README.md", "doc/ostrell.8.scd"}) {
    const std::string text = paths::readFile(std::string(OSTRELL_SOURCE_DIR) + "/" + doc).value_or("");
    ASSERT_FALSE(text.empty()) << doc;
    // Every fenced block that is a definition running a plugin.
    for (size_t open = text.find("```"); open != std::string::npos;) {
      const size_t body = text.find('\n', open) + 1;
      const size_t close = text.find("```", body);
      ASSERT_NE(close, std::string::npos) << doc << ": unclosed block";
      const std::string block = text.substr(body, close - body);
      open = text.find("```", close + 3);
      std::smatch exe, name;
      if (!std::regex_search(block, exe, std::regex("\"exe\": \"" + plugins + "/([a-z_]+)\""))) continue;
      ASSERT_TRUE(std::regex_search(block, name, std::regex("\"name\": \"([^\"]+)\""))) << block;
      SCOPED_TRACE(std::string(doc) + ": " + name[1].str());
      ASSERT_TRUE(intended.contains(exe[1])) << "no intended state known for " << exe[1];
      ++seen;
      Tree t("127.0.0.1", 9, "k", {{"example.json", block}});
      const Report r = runIt(t.conf, name[1], true);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(field(r.out, "state"), intended.at(exe[1])) << r.out << r.err;
    }
  }
  EXPECT_EQ(seen, 2u) << "one example in each document";
}

// argv reaches the plugin element for element, as written, in each format:
// the value with a space arrives without quotes of ours.
TEST(RunOnce, ArgvReachesARealPluginAsWritten) {
  const std::string dummy = "/usr/lib/nagios/plugins/check_dummy";
  if (!fs::exists(dummy)) GTEST_SKIP() << dummy << " is missing: install monitoring-plugins-basic (scripts/deps.sh)";
  static const struct {
    const char* file;
    std::string text;
  } cases[] = {
      {"a.json", R"({"name": "argv", "exe": ")" + dummy + R"(", "argv": ["1", "hello ops"]})"},
      {"a.yaml", "Check Name: argv\nExecutable: " + dummy + "\nargv: [\"1\", \"hello ops\"]\n"},
      {"a.xml", R"(<check name="argv" exe=")" + dummy + R"("><argv><a>1</a><a>hello ops</a></argv></check>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Tree t("127.0.0.1", 9, "k", {{c.file, c.text}});
    const Report r = runIt(t.conf, "argv", true);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(field(r.out, "command"), dummy + " 1 'hello ops'");
    EXPECT_EQ(field(r.out, "state"), "1 (WARNING)");
    const std::string line = field(r.out, "result line");
    EXPECT_TRUE(line.ends_with("PROCESS_SERVICE_CHECK_RESULT;probe-host;argv;1;WARNING: hello ops")) << line;
  }

  // One or the other: a definition with both is refused, named.
  Tree both("127.0.0.1", 9, "k",
            {{"b.yaml", "Check Name: both\nExecutable: " + dummy +
                            "\nargv: [\"0\"]\nArguments:\n  - {type: positional, value: \"0\"}\n"}});
  const Report r = runIt(both.conf, "both", true);
  EXPECT_EQ(r.status, 1);
  Args a;
  a.Conf = both.conf;
  std::ostringstream out, err;
  EXPECT_EQ(testConfig(a, out, err), 1);
  EXPECT_NE(out.str().find("b.yaml: check \"both\" in " + both.dir.sub("checks/b.yaml") +
                           ": both argv and the older arguments are set; keep one of them (argv passes each element "
                           "as written)"),
            std::string::npos)
      << out.str();
}

// A working directory a start would make is missing under --run, which
// writes nothing: it says what a start does, and makes nothing itself.
TEST(RunOnce, AMissingWorkingDirectoryIsExplained) {
  Tree t("127.0.0.1", 9, "k", {});
  const std::string cwd = t.dir.sub("work/here");
  t.dir.write("checks/w.yaml", "Check Name: w\nExecutable: /bin/true\nWorking Directory: " + cwd + "\n");
  const Report r = runIt(t.conf, "w", true);
  EXPECT_NE(r.out.find("note: working directory '" + cwd +
                       "' does not exist; a start creates it (mode 0700, owned by the check's user) before the check "
                       "runs, but --run writes nothing, so this run cannot enter it\n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(t.dir.sub("work")));
}

// Several checks, or all: one block per check under its name, in the order
// asked ("*": by name); the status is 1 when any of them fails.
TEST(RunOnce, SeveralChecksGiveOneBlockEach) {
  Tree t("127.0.0.1", 9, "k", {{"a.yaml", echoCheck}, {"b.yml", warnCheck}});
  static const struct {
    const char* asked;
    std::vector<std::string> blocks;
    int status;
    const char* err;
  } cases[] = {
      {"gateway,disk root", {"gateway", "disk root"}, 0, ""},
      {"*", {"disk root", "gateway"}, 0, ""},
      {"disk root,nope", {"disk root", "nope"}, 1, "no check named 'nope'; loaded: 'disk root', 'gateway'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    const Report r = runIt(t.conf, c.asked, true);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
    size_t at = 0;
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      const std::string head = (i ? "\n== " : "== ") + c.blocks[i] + " ==\n";
      const size_t found = r.out.find(head, at);
      ASSERT_NE(found, std::string::npos) << head << r.out;
      EXPECT_TRUE(i > 0 || found == 0) << r.out;
      at = found + head.size();
    }
    // Each check that ran has its own result line.
    size_t lines = 0;
    for (size_t p = r.out.find("result line: ["); p != std::string::npos; p = r.out.find("result line: [", p + 1))
      ++lines;
    EXPECT_EQ(lines, c.status == 0 ? 2u : 1u) << r.out;
  }
}

TEST(RunOnce, TheLineArrivesAtTheRealServer) {
  auto srv = testing::NscaNgServer::start();
  ASSERT_TRUE(srv);
  Tree t("127.0.0.1", srv->port(), srv->psk, {{"a.yaml", echoCheck}, {"b.yaml", warnCheck}});
  Report r = runIt(t.conf, "disk root", false);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(srv->waitForLines(1, 10s)) << srv->serverLog();
  EXPECT_EQ(srv->lines()[0], field(r.out, "result line"));
  EXPECT_NE(r.out.find("sent to 127.0.0.1:" + std::to_string(srv->port()) + ": accepted\n"), std::string::npos)
      << r.out;

  r = runIt(t.conf, "gateway", false);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(srv->waitForLines(2, 10s)) << srv->serverLog();
  EXPECT_EQ(srv->lines()[1], field(r.out, "result line"));
  EXPECT_EQ(srv->lines().size(), 2u);
}

// With [NSCA] PSKOnly the session offers the PSK suites alone, and the
// real server, which knows the key, still takes the line.
TEST(RunOnce, APskOnlySessionDeliversToTheRealServer) {
  auto srv = testing::NscaNgServer::start();
  ASSERT_TRUE(srv);
  Tree t("127.0.0.1", srv->port(), srv->psk, {{"a.yaml", echoCheck}}, "PSKOnly = true\n");
  const Report r = runIt(t.conf, "disk root", false);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(srv->waitForLines(1, 10s)) << srv->serverLog();
  EXPECT_EQ(srv->lines()[0], field(r.out, "result line"));
}

TEST(RunOnce, FailuresExitOne) {
  auto srv = testing::NscaNgServer::start();
  ASSERT_TRUE(srv);
  const std::string failing = "Check Name: broken\nExecutable: /bin/false\nAcceptable Return Codes: [0]\n";
  Tree t("127.0.0.1", srv->port(), "not-the-key", {{"a.yaml", echoCheck}, {"f.yaml", failing}});

  // Unknown names list what was loaded.
  Report r = runIt(t.conf, "disk", true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("no check named 'disk'; loaded: 'broken', 'disk root'\n"), std::string::npos) << r.err;

  // An exit code the check does not accept produces no result.
  r = runIt(t.conf, "broken", true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(field(r.out, "exit code"), "1");
  EXPECT_EQ(field(r.out, "result line"), "none; exit code 1 is not acceptable for this check: exit status 1");

  // A server that refuses the key: the result is produced but not accepted.
  r = runIt(t.conf, "disk root", false);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(field(r.out, "result line").find("PROCESS_SERVICE_CHECK_RESULT;probe-host;disk root;0;"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("not sent to 127.0.0.1:"), std::string::npos) << r.out;
  EXPECT_TRUE(srv->lines().empty());
}

}  // namespace
}  // namespace ostrell::cli
