// `ostrell -t` through its function: what it prints, what it returns, and
// that it leaves the machine as it found it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/tools.h"
#include "support/temp_dir.h"

namespace ostrell::cli {
namespace {

namespace fs = std::filesystem;

// The exit status and the printed output of one run. The status starts at -1 so that a Report that
// was never filled matches neither the 0 nor the 1 the tests expect.
struct Report {
  int status = -1;
  std::vector<std::string> lines;
};

// Calls testConfig in this process with string streams in place of the terminal. Splitting with
// getline means the newline that ends the output adds no empty last element, while a blank line in
// the middle would be kept and would upset the counts and exact lists the tests compare.
Report runTest(const std::string& conf) {
  Args a;
  a.Conf = conf;
  a.Test = true;
  std::ostringstream out, err;
  Report r;
  r.status = testConfig(a, out, err);
  std::istringstream in(out.str());
  for (std::string l; std::getline(in, l);) r.lines.push_back(l);
  // Checked here so that each test using this helper also shows that errors are reported on the
  // output stream and nothing goes to the error stream. A failure is recorded, but the Report is
  // still returned.
  EXPECT_EQ(err.str(), "");
  return r;
}

// Every path below `dir` with its kind, size and modification time.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> m;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // lstat describes a symbolic link itself and not its target, so replacing a file by a link to
    // an equal one would still show.
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    // st_mode carries the file type as well as the permissions. The nanoseconds help to tell a
    // rewrite with the same content and size from an untouched file. `dir` itself has no entry,
    // but anything created in it appears as a new key.
    m[e.path()] = std::to_string(st.st_mode) + "/" + std::to_string(st.st_size) + "/" +
                  std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  }
  return m;
}

// True when a single line both begins with `prefix` and contains `has`; the two found on different
// lines do not count. rfind with position 0 tries the start of the line alone, so a prefix further
// in is no match.
bool anyLineStartsWith(const std::vector<std::string>& lines, const std::string& prefix, const std::string& has) {
  for (const auto& l : lines)
    if (l.rfind(prefix, 0) == 0 && l.find(has) != std::string::npos) return true;
  return false;
}

// A check that loads without complaint. It ends in a newline so that a test can append another key
// to it.
const char* goodYaml = "Check Name: fine\nExecutable: /bin/true\nRun Delay Period: 5s\n";

// Three files break the syntax of their own format beside one good check and one file that is no
// check. Loading has to go on past the broken ones for the counts in the last line to come out.
TEST(TestConfig, BrokenFileOfEachFormatIsNamedWithItsLine) {
  testing::TempDir t;
  // The PSK is set so that the agent file is valid and the errors counted below come from the
  // check files alone.
  const std::string conf = t.write("ostrell.conf", "ConfDir = \"" + t.sub("checks") + "\"\n[NSCA]\nPSK = \"k\"\n");
  fs::create_directory(t.sub("checks"));
  const std::string json =
      t.write("checks/a.json", "{\n  \"name\": \"a\",\n  \"exe\": \"/bin/true\",\n  \"delay\":\n}\n");
  const std::string xml = t.write("checks/b.xml", "<check>\n  <name>b</name>\n  <exe>/bin/true</exe\n</check>\n");
  const std::string yaml = t.write("checks/c.yaml", "Check Name: c\nArguments: [\n  - x\n");
  t.write("checks/d.yml", goodYaml);
  t.write("checks/notes.txt", "not a check\n");

  const Report r = runTest(conf);
  EXPECT_EQ(r.status, 1);
  static const struct {
    const std::string& path;
    const char* where;
  } want[] = {{json, "line 5, column 1"}, {xml, "line 4, column 1"}, {yaml, "line 3, column 3"}};
  for (const auto& w : want) EXPECT_TRUE(anyLineStartsWith(r.lines, w.path + ": ", w.where)) << w.path;
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines.back(), "1 check loaded, 3 files with errors");
  // Three error lines and the summary: a broken file gets one line, and neither d.yml nor
  // notes.txt gets any.
  EXPECT_EQ(r.lines.size(), 4u) << ::testing::PrintToString(r.lines);
}

// This file parses, but its values do not hold: no name, an unknown type and a program that does
// not exist. All three are reported in one run, not just the first.
TEST(TestConfig, ValidationFailuresOneLineEach) {
  testing::TempDir t;
  const std::string conf = t.write("ostrell.conf", "ConfDir = \"" + t.sub("checks") + "\"\n[NSCA]\nPSK = \"k\"\n");
  fs::create_directory(t.sub("checks"));
  const std::string bad = t.write("checks/bad.yaml", "Check Type: sometimes\nExecutable: /nonexistent/x\n");
  const Report r = runTest(conf);
  EXPECT_EQ(r.status, 1);
  // Comparing the whole list also fixes the order of the messages. The summary counts files and
  // not messages, so three lines still make "1 file with errors".
  EXPECT_EQ(r.lines, (std::vector<std::string>{
                         bad + ": CheckConfig.Name: required, but not set",
                         bad + ": CheckConfig.CheckType: 'sometimes' is not one of: service, host",
                         bad + ": CheckConfig.Executable: '/nonexistent/x' does not exist (or a folder on its way "
                               "cannot be read)",
                         "0 checks loaded, 1 file with errors",
                     }));
}

// An argument whose one element holds the flag, a space and the value is
// named with both fixes, and the check still loads: the rendering is kept.
TEST(TestConfig, ArgumentsAPluginMisreadsAreWarnedAboutWithoutFailing) {
  testing::TempDir t;
  const std::string conf = t.write("ostrell.conf", "ConfDir = \"" + t.sub("checks") + "\"\n[NSCA]\nPSK = \"k\"\n");
  fs::create_directory(t.sub("checks"));
  // Arguments are numbered from 1. Numbers 2 and 4 are the ones to be warned about: a short flag
  // is joined to its value by a space when sep is not given, and number 4 asks for the space
  // itself. Number 1 gives "-w10%", number 5 has no value, and 6 and 7 are already the two
  // separate elements that the warning recommends.
  const std::string json = t.write("checks/disk.json", R"({"name": "disk", "exe": "/bin/true", "args": [
    {"type": "short", "flag": "w", "value": "10%", "sep": ""},
    {"type": "short", "flag": "p", "value": "/"},
    {"type": "long", "flag": "units", "value": "MB"},
    {"type": "long", "flag": "path", "value": "/var", "sep": " "},
    {"type": "short", "flag": "v"},
    {"type": "positional", "value": "-H"},
    {"type": "positional", "value": "127.0.0.1"},
    {"type": "ms", "flag": "x", "value": "y", "sep": " "}]})");
  // XML always gives a value: a short switch alone is "-v ''".
  const std::string xml = t.write("checks/tcp.xml", R"(<check name="tcp" exe="/bin/true"><arguments>
    <arg flag="v" type="short"/><arg flag="H" type="short" sep="">127.0.0.1</arg></arguments></check>)");
  const Report r = runTest(conf);
  // Warnings leave the status at 0 and do not make a file count as one with errors.
  EXPECT_EQ(r.status, 0);
  // The text between `held` and `fix` differs by kind of flag, because getopt style parsing does:
  // a short option takes the rest of its element as the value, space included, while a long one is
  // looked up by everything up to an "=", here "path /var".
  const std::string held = " is one program argument holding the flag, a space and the value; ";
  const std::string fix = ". Write it without a separator (sep set to \"\") or as two positional arguments ";
  // The order is left open, but the number of lines is not: a warning about any other argument
  // would have no matcher to pair with and would fail the test.
  EXPECT_THAT(r.lines, ::testing::UnorderedElementsAre(
                           json + ": warning: argument 2 (-p /)" + held + "a plugin reads the value of -p as \" /\"" +
                               fix + "(-p, then the value)",
                           json + ": warning: argument 4 (--path /var)" + held +
                               "a plugin looks for a long option whose name holds the space and the value" + fix +
                               "(--path, then the value)",
                           xml + ": warning: argument 1 (-v '')" + held + "a plugin reads the value of -v as \" ''\"" +
                               fix + "(-v, then the value)",
                           "2 checks loaded, 0 files with errors"));
}

// A value the older records shell-quote reaches the plugin with its quotes:
// said, with both fixes; a value that needs none, or no_val_quotes, is not.
TEST(TestConfig, QuotesAPluginGetsAreWarnedAbout) {
  testing::TempDir t;
  const std::string conf = t.write("ostrell.conf", "ConfDir = \"" + t.sub("checks") + "\"\n[NSCA]\nPSK = \"k\"\n");
  fs::create_directory(t.sub("checks"));
  // Arguments 2 and 3 hold the same value and differ in no_val_quotes alone, so a warning for 2
  // and none for 3 shows that the setting decides it.
  const std::string yaml = t.write("checks/dummy.yaml",
                                   "Check Name: dummy\nExecutable: /bin/true\nArguments:\n"
                                   "  - {type: positional, value: \"0\"}\n"
                                   "  - {type: positional, value: hello ops}\n"
                                   "  - {type: positional, value: hello ops, no_val_quotes: true}\n"
                                   "  - {type: long, flag: label, value: it's}\n");
  const Report r = runTest(conf);
  EXPECT_EQ(r.status, 0);
  const std::string fix =
      " with the quotes, since no shell runs it to take them off. Set no_val_quotes to true, or write the arguments "
      "as argv, each element as the plugin should get it";
  // For it's the shell quoting closes the single quotes, adds the apostrophe inside double quotes
  // and opens them again: 'it' then "'" then 's'. The flag and the "=" stay outside the quotes.
  EXPECT_EQ(r.lines, (std::vector<std::string>{
                         yaml + ": warning: argument 2 reaches the plugin as 'hello ops'" + fix,
                         yaml + ": warning: argument 4 reaches the plugin as --label='it'\"'\"'s'" + fix,
                         "1 check loaded, 0 files with errors",
                     }));
}

TEST(TestConfig, AgentFileProblems) {
  static const struct {
    const char* content;  // nullptr: no file at all
    const char* line;     // after "<path>: " or "<path>:"
  } cases[] = {
      {"ConfDir = \"\"\n[NSCA]\nServer = \"s\"\n", " Config.NscaConfig.PSK: required, but not set"},
      {nullptr, " Config.NscaConfig.PSK: required, but not set"},
      {"[NSCA]\nPSK = \"k\"\nPort = 70000\n", "3:8: NSCA.Port: 70000 is out of range 0 to 65535"},
      {"ConfDir = [\n", "1:13: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(missing)");
    testing::TempDir t;
    const std::string conf = t.sub("ostrell.conf");
    if (c.content) t.write("ostrell.conf", c.content);
    // Taken after the test's own write and before the run, so a difference at the end can come
    // from the run alone. With no file at all, this also catches a default file being written.
    const auto before = snapshot(t.path());
    const Report r = runTest(conf);
    EXPECT_EQ(r.status, 1);
    // Fatal, since the lines below index both elements.
    ASSERT_EQ(r.lines.size(), 2u) << ::testing::PrintToString(r.lines);
    // Compares the beginning of the line, so the last case pins the position and leaves the
    // parser's wording open. The leading space in the first two cases is the one after the colon
    // when no position is given.
    EXPECT_EQ(r.lines[0].rfind(conf + ":" + c.line, 0), 0u) << r.lines[0];
    // The agent file counts as the file with errors here; no check file exists.
    EXPECT_EQ(r.lines[1], "0 checks loaded, 1 file with errors");
    EXPECT_EQ(snapshot(t.path()), before);
  }
}

// A start would write the default file, create the check directory and
// each missing working directory; the test creates none of them.
TEST(TestConfig, WritesNothing) {
  testing::TempDir t;
  fs::create_directory(t.sub("etc"));
  const std::string checks = t.sub("etc/checks");
  const std::string conf = t.write("etc/ostrell.conf", "ConfDir = \"" + checks + "\"\n[NSCA]\nPSK = \"k\"\n");
  const auto before = snapshot(t.path());

  Report r = runTest(conf);
  EXPECT_EQ(r.status, 0);
  // A missing check folder is a warning and not an error: the status stays 0 and the summary
  // counts no file.
  EXPECT_EQ(r.lines, (std::vector<std::string>{checks + ": warning: the check folder (ConfDir) does not exist; a start "
                                                        "would create it, empty, and run no checks",
                                               "0 checks loaded, 0 files with errors"}));
  EXPECT_FALSE(fs::exists(checks));

  fs::create_directory(checks);
  const std::string cwd = t.sub("run/here");
  t.write("etc/checks/w.yaml", std::string(goodYaml) + "Working Directory: " + cwd + "\n");
  // A new snapshot is needed because the test itself has just added the folder and a check.
  const auto withCheck = snapshot(t.path());
  r = runTest(conf);
  EXPECT_EQ(r.status, 0);
  // The missing working directory passes without a warning, unlike the missing check folder above.
  EXPECT_EQ(r.lines, std::vector<std::string>{"1 check loaded, 0 files with errors"});
  // Looks for the parent, so that creating even the first part of run/here would be noticed.
  EXPECT_FALSE(fs::exists(t.sub("run")));
  EXPECT_EQ(snapshot(t.path()), withCheck);

  // A missing configuration file is not written either.
  r = runTest(t.sub("new/ostrell.conf"));
  EXPECT_EQ(r.status, 1);
  // The folder is missing as well as the file, and neither may appear.
  EXPECT_FALSE(fs::exists(t.sub("new")));
}

}  // namespace
}  // namespace ostrell::cli

namespace ostrell::cli {
namespace {

// -t names the narrower trust when PSKOnly is set and says nothing new when
// it is not.
TEST(TestConfig, APskOnlyAgentFileIsNoted) {
  static const struct {
    const char* setting;
    bool noted;
  } cases[] = {{"", false}, {"PSKOnly = false\n", false}, {"PSKOnly = true\n", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.setting);
    testing::TempDir t;
    // The setting goes last so that it falls under the [NSCA] header.
    const std::string conf =
        t.write("ostrell.conf", "ConfDir = \"" + t.sub("checks") + "\"\n[NSCA]\nPSK = \"k\"\n" + tc.setting);
    // An existing, empty folder keeps the ConfDir warning out of the output, which is compared in
    // full below.
    fs::create_directory(t.sub("checks"));
    const Report r = runTest(conf);
    EXPECT_EQ(r.status, 0);
    const std::vector<std::string> want =
        tc.noted ? std::vector<std::string>{conf +
                                                ": note: [NSCA] PSKOnly: only the PSK suites are offered; a "
                                                "server must hold the key",
                                            "0 checks loaded, 0 files with errors"}
                 : std::vector<std::string>{"0 checks loaded, 0 files with errors"};
    EXPECT_EQ(r.lines, want);
  }
}

}  // namespace
}  // namespace ostrell::cli

namespace ostrell::cli {
namespace {

// -t names the Icinga 2 road and never a secret; a password file others can
// read fails the test with the file and the field named.
TEST(TestConfig, AnIcinga2TableIsNotedWithoutItsSecrets) {
  // The same configuration twice; the mode of the password file alone decides whether the test
  // passes.
  static const struct {
    mode_t pwMode;
    bool ok;
  } cases[] = {{0600, true}, {0644, false}};
  for (const auto& tc : cases) {
    testing::TempDir t;
    const std::string ca = t.write("ca.crt", "-----BEGIN CERTIFICATE-----\n", 0644);
    // The chmod that follows sets the exact mode whatever the umask is; the second case depends on
    // the read bits for group and others really being there.
    const std::string pw = t.write("pw", "very-secret-password\n", tc.pwMode);
    ::chmod(pw.c_str(), tc.pwMode);
    const std::string conf = t.write("ostrell.conf", "ConfDir = \"" + t.sub("checks") +
                                                         "\"\n[NSCA]\nPSK = \"k\"\n[Icinga2]\n"
                                                         "Endpoints = [\"https://m1:5665\", \"https://m2:5665\"]\n"
                                                         "CA = \"" +
                                                         ca +
                                                         "\"\nServerName = \"master1\"\n"
                                                         "User = \"agent\"\nPasswordFile = \"" +
                                                         pw + "\"\n");
    fs::create_directory(t.sub("checks"));
    const Report r = runTest(conf);
    // Runs before the cases part, so the failing output is searched for the password too.
    for (const auto& l : r.lines) EXPECT_EQ(l.find("very-secret-password"), std::string::npos) << l;
    if (tc.ok) {
      EXPECT_EQ(r.status, 0);
      // The endpoints are listed in the order of the file. The second note appears because this
      // agent file also has an [NSCA] table.
      EXPECT_EQ(r.lines, (std::vector<std::string>{
                             conf +
                                 ": note: [Icinga2]: results go to Icinga 2's API as user agent at https://m1:5665, "
                                 "https://m2:5665 (CA " +
                                 ca + ", name master1)",
                             conf + ": note: [NSCA]: no results go to NSCA-NG while [Icinga2] is set",
                             "0 checks loaded, 0 files with errors"}));
    } else {
      EXPECT_EQ(r.status, 1);
      ASSERT_FALSE(r.lines.empty());
      // The mode is printed in octal, as it was set. Only the start of the line is compared.
      EXPECT_EQ(
          r.lines[0].rfind(conf + ": Icinga2.PasswordFile: " + pw + ": is readable by group or others (mode 0644)", 0),
          0u)
          << r.lines[0];
    }
  }
}

// [NSCA]'s PSK is needed only while results go there: with [Icinga2] the
// agent file may leave it out (and -t then says nothing of NSCA-NG).
TEST(TestConfig, ThePskIsRequiredOnlyWithoutAnIcinga2Table) {
  static const struct {
    bool icinga2;
    bool ok;
  } cases[] = {{false, false}, {true, true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.icinga2);
    testing::TempDir t;
    const std::string ca = t.write("ca.crt", "-----BEGIN CERTIFICATE-----\n", 0644);
    const std::string pw = t.write("pw", "secret\n", 0600);
    ::chmod(pw.c_str(), 0600);
    std::string text = "ConfDir = \"" + t.sub("checks") + "\"\n";
    // Without this table the file holds nothing but ConfDir, so the PSK is missing and nothing
    // takes its place.
    if (tc.icinga2)
      text += "[Icinga2]\nEndpoints = [\"https://m1:5665\"]\nCA = \"" + ca + "\"\nUser = \"agent\"\nPasswordFile = \"" +
              pw + "\"\n";
    const std::string conf = t.write("ostrell.conf", text);
    fs::create_directory(t.sub("checks"));
    const Report r = runTest(conf);
    EXPECT_EQ(r.status, tc.ok ? 0 : 1);
    ASSERT_FALSE(r.lines.empty());
    if (tc.ok) {
      // No ServerName is set, so the note ends after the CA, without the ", name ..." part.
      EXPECT_EQ(r.lines, (std::vector<std::string>{conf +
                                                       ": note: [Icinga2]: results go to Icinga 2's API as user agent "
                                                       "at https://m1:5665 (CA " +
                                                       ca + ")",
                                                   "0 checks loaded, 0 files with errors"}));
    } else {
      EXPECT_NE(r.lines[0].find("PSK"), std::string::npos) << r.lines[0];
    }
  }
}

}  // namespace
}  // namespace ostrell::cli
