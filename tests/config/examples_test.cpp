// The default configuration and the example tree written on a fresh machine,
// and whether the examples load as they are documented.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "base/paths.h"
#include "config/argument.h"
#include "config/config.h"
#include "config_data.h"
#include "log/capture_target.h"
#include "support/captured_log.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace ostrell::config {
namespace {

namespace fs = std::filesystem;
using log::Severity;
using ostrell::testing::ScopedEnv;
using ostrell::testing::TempDir;

// Writes the default configuration and the example tree into temporary folders, checks names,
// modes and contents, and then loads the result through getChecks and decodeConfig. modeOf uses
// lstat, so it reports a link itself, and gives 0 when the path cannot be examined, which fails a
// comparison with any mode expected here. replaceAll fills in the server placeholder and adapts
// example text before it is loaded.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Continues after the inserted text, so a replacement that contains the pattern is not replaced
// again: "a" to "aa" turns "aba" into "aabaa". The pattern must not be empty, since an empty one
// is found at every position and the loop would not end.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t k = 0; (k = s.find(from, k)) != std::string::npos; k += to.size()) s.replace(k, from.size(), to);
  return s;
}

TEST(Examples, FreshTreeHasExactFilesAndModes) {
  TempDir t;
  std::string conf = t.sub("etc/ostrell/ostrell.conf");
  ASSERT_TRUE(writeDefaultExampleConf(conf));

  std::set<std::string> got;
  // The walk yields what lies below etc but not etc itself, whose mode is checked separately
  // further down. Cutting off the temporary path leaves names that start with a slash, so they can
  // be appended to it again.
  for (const auto& e : fs::recursive_directory_iterator(t.sub("etc")))
    got.insert(e.path().string().substr(t.path().size()));
  EXPECT_EQ(got, (std::set<std::string>{
                     "/etc/ostrell", "/etc/ostrell/ostrell.conf", "/etc/ostrell/example",
                     "/etc/ostrell/example/ostrell.conf", "/etc/ostrell/example/checks",
                     "/etc/ostrell/example/checks/README.txt", "/etc/ostrell/example/checks/checkconfig.json",
                     "/etc/ostrell/example/checks/checkconfig.xml", "/etc/ostrell/example/checks/checkconfig.yaml"}));
  for (const auto& p : got) {
    bool isDir = fs::is_directory(t.path() + p);
    EXPECT_EQ(modeOf(t.path() + p), isDir ? 0700u : 0600u) << p;
  }
  EXPECT_EQ(modeOf(t.sub("etc")), 0700u);
  EXPECT_EQ(paths::readFile(conf).value(), dfltConfBytes());

  // The written files carry the build's default server, never the token.
  std::string example = paths::readFile(t.sub("etc/ostrell/example/ostrell.conf")).value();
  // The written example must equal the embedded template with the placeholder filled in and
  // nothing else changed.
  EXPECT_EQ(example, replaceAll(std::string(*config_data("testdata/ostrell.conf")), "@DFLT_SERVER@", kDefaultServer));
  for (const char* f : {"example/ostrell.conf", "example/checks/checkconfig.json", "example/checks/checkconfig.xml",
                        "example/checks/checkconfig.yaml"}) {
    std::string body = paths::readFile(t.sub("etc/ostrell/") + f).value();
    EXPECT_EQ(body.find("@DFLT_SERVER@"), std::string::npos) << f;
    EXPECT_NE(body.find(kDefaultServer), std::string::npos) << f;
    EXPECT_NE(body.find("ExampleKeyTextGoesHereNow1"), std::string::npos) << f;
  }
}

TEST(Examples, EditedExamplesAreReplaced) {
  TempDir t;
  std::string conf = t.sub("ostrell.conf");
  ASSERT_TRUE(writeDefaultExampleConf(conf));
  std::string json = t.sub("example/checks/checkconfig.json");
  ASSERT_TRUE(paths::writeFile(json, "edited", 0644));
  // The mode given to writeFile has no effect on a file that already exists, so chmod is needed to
  // move it from 0600 to 0644.
  ASSERT_EQ(::chmod(json.c_str(), 0644), 0);
  // Only the main file goes; the example files stay, so the second call meets the edited one.
  fs::remove(conf);
  ASSERT_TRUE(writeDefaultExampleConf(conf));
  EXPECT_NE(paths::readFile(json).value(), "edited");
  EXPECT_EQ(modeOf(json), 0644u) << "the mode applies only to a file that is created";
}

TEST(Examples, UncreatableParentWritesNothing) {
  TempDir t;
  ASSERT_TRUE(paths::writeFile(t.sub("file"), "x", 0600));
  auto e = writeDefaultExampleConf(t.sub("file/sub/ostrell.conf"));
  ASSERT_FALSE(e);
  // The error names "file", the part of the path that is not a directory, and not the deeper
  // folder that was asked for.
  EXPECT_EQ(e.error().text(), "mkdir " + t.sub("file") + ": not a directory");
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), fs::directory_iterator()), 1);
}

TEST(Examples, ChecksWriterTakesATildePath) {
  TempDir t;
  ScopedEnv home("HOME", t.path());
  auto e = writeExampleChecks("~/a/checks");
  ASSERT_TRUE(e) << e.error().text();
  // Four entries: the README and one definition in each of the three formats.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.sub("a/checks")), fs::directory_iterator()), 4);
}

// The example definitions, copied into a check directory, load and validate.
// The example's working directory lies below /var/run; the copies point it
// into the test's own directory so that the test creates nothing outside it.
// Its user, "nobody", is only looked up.
TEST(Examples, DefinitionsLoadInAllThreeFormats) {
  TempDir t;
  ASSERT_TRUE(writeExampleChecks(t.sub("examples")));
  std::string checks = t.sub("checks");
  fs::create_directory(checks);
  const std::string cwd = t.sub("work");
  for (const char* f : {"checkconfig.json", "checkconfig.xml", "checkconfig.yaml"}) {
    std::string body = paths::readFile(t.sub("examples/") + f).value();
    // Without this text replaceAll would change nothing, and the load would use the folder below
    // /var/run.
    ASSERT_NE(body.find("/var/run/ostrell-example"), std::string::npos) << f;
    ASSERT_TRUE(paths::writeFile(checks + "/" + f, replaceAll(body, "/var/run/ostrell-example", cwd), 0600));
  }
  // Its suffix is not that of a definition, so it must cause neither a check nor a warning.
  fs::copy_file(t.sub("examples/README.txt"), checks + "/README.txt");

  log::Logger logger(true);
  auto* cap = ostrell::testing::captureLog(logger);
  Config conf;
  conf.HostID = "agent1";
  conf.ConfDir = checks;
  // Server, port and key differ from those in the examples, so the values compared below show that
  // a definition's own settings win over the agent's.
  conf.NscaConfig = std::make_shared<NscaNgConfig>(NscaNgConfig{"agent.server", 1, "agent1", "agentkey"});

  ASSERT_TRUE(conf.getChecks(logger));
  for (const auto& l : cap->lines()) EXPECT_NE(l.sev, Severity::Warning) << l.text;
  ASSERT_EQ(conf.checks.size(), 3u);
  // The test never creates this folder; loading the definitions did.
  EXPECT_TRUE(fs::is_directory(cwd));
  for (const auto& c : conf.checks) {
    SCOPED_TRACE(c->configPath);
    // One name per file: the three describe the same check, and two checks of
    // one name would report as one service.
    const std::string format = c->configPath.ends_with(".json")  ? "JSON"
                               : c->configPath.ends_with(".xml") ? "XML"
                                                                 : "YAML";
    EXPECT_EQ(c->Name, "Example Check (" + format + ")");
    EXPECT_EQ(c->CheckType, "service");
    EXPECT_EQ(c->Executable, "/usr/bin/echo");
    EXPECT_FALSE(c->Disabled);
    EXPECT_FALSE(c->AddEnv);
    EXPECT_EQ(c->Username, "nobody");
    EXPECT_EQ(c->WorkingDir, cwd);
    ASSERT_TRUE(c->Delay);
    // Durations are held in nanoseconds: this is 5 seconds, and the timeout below is 30.
    EXPECT_EQ(c->Delay->ns, 5'000'000'000);
    EXPECT_EQ(c->AcceptableReturns, std::vector<int64_t>{-1});
    ASSERT_TRUE(c->Timeout);
    EXPECT_EQ(c->Timeout->ns, 30'000'000'000);
    EXPECT_EQ(c->NscaConfig->maxCommandSize(), 16384);
    ASSERT_TRUE(c->NscaConfig);
    EXPECT_EQ(c->NscaConfig->Server, kDefaultServer);
    EXPECT_EQ(c->NscaConfig->Port, 5668);
    EXPECT_EQ(c->NscaConfig->PSK, "ExampleKeyTextGoesHereNow1");
    EXPECT_EQ(c->NscaConfig->AuthID, "agent1");
    // The examples show argv, the form that hands each element over as written.
    EXPECT_FALSE(c->Arguments);
    EXPECT_EQ(c->Argv, (std::vector<std::string>{"-v", "--verbose", "/quiet", "-n5", "--name=example", "/mode:fast",
                                                 "hello", "hello from ostrell"}));
    ASSERT_TRUE(c->Environ);
    ASSERT_EQ(c->Environ->size(), 2u);
    EXPECT_EQ((*c->Environ)[0]->Key, "EXAMPLE_VAR");
    EXPECT_EQ((*c->Environ)[0]->Value, "example value");
  }
}

TEST(Examples, AgentExampleDecodesAndValidates) {
  Config c;
  // The defaults are decoded first and the example into the same object after them, so a setting
  // the example leaves out keeps its default.
  ASSERT_TRUE(decodeConfig(c, dfltConfBytes(), "defaults"));
  std::string text = replaceAll(std::string(*config_data("testdata/ostrell.conf")), "@DFLT_SERVER@", kDefaultServer);
  ASSERT_TRUE(decodeConfig(c, text, "example/ostrell.conf"));
  EXPECT_EQ(c.ConfDir, "checks");
  EXPECT_FALSE(c.HostID);
  EXPECT_EQ(c.NscaConfig->Server, kDefaultServer);
  EXPECT_EQ(c.NscaConfig->Port, 5668);
  EXPECT_EQ(c.NscaConfig->PSK, "ExampleKeyTextGoesHereNow1");
  // The spool's table is there with its defaults, and off until Dir is set.
  ASSERT_TRUE(c.Spool);
  EXPECT_EQ(c.Spool->Dir, "");
  // 64 << 20 is 67108864 bytes, or 64 MiB. The age below is 24 hours in nanoseconds, computed in
  // 64 bits because the product exceeds a 32-bit integer.
  EXPECT_EQ(c.Spool->MaxSize, uint64_t{64} << 20);
  EXPECT_EQ(c.Spool->MaxAge, int64_t{24} * 3600 * 1'000'000'000);
  // The example sets no host ID, so it is filled in first, then the authentication ID, and
  // validation comes last on the completed settings.
  ASSERT_TRUE(c.setHostID(log::Logger::discard()));
  c.setAuthID(log::Logger::discard());
  EXPECT_TRUE(c.validate());

  // The settings shown commented out are valid as written.
  std::string on = replaceAll(
      replaceAll(replaceAll(text, "# CheckTimeout =", "CheckTimeout ="), "# MaxCommandSize =", "MaxCommandSize ="),
      "# HostUnreachableAsDown =", "HostUnreachableAsDown =");
  // A fresh object without the defaults, so the timeout found below cannot have come from them. If
  // the spelling of the commented line changed, replaceAll would leave it commented and the
  // assertion on CheckTimeout would show it.
  Config d;
  ASSERT_TRUE(decodeConfig(d, on, "example/ostrell.conf"));
  ASSERT_TRUE(d.CheckTimeout);
  EXPECT_EQ(d.CheckTimeout->ns, 60'000'000'000);
  EXPECT_EQ(d.NscaConfig->MaxCommandSize, 16384);
  EXPECT_FALSE(d.NscaConfig->HostUnreachableAsDown);
}

}  // namespace
}  // namespace ostrell::config
