// The built executable, run as a user would run it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "config/config.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "test_paths.h"
#include "version/version.h"

extern char** environ;

namespace {

using Outcome = ostrell::testing::ProgramOutcome;

// Runs the binary with `args`; the environment is ours without OSTRELL_*
// plus `extraEnv`; the working directory is ours unless `cwd` is given.
Outcome runBinary(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {},
                  const std::string& cwd = "") {
  ostrell::testing::ProgramRun run{.argv = {OSTRELL_BINARY}, .cwd = cwd};
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "OSTRELL_", 8) != 0) run.env.emplace_back(*e);
  for (const auto& e : extraEnv) run.env.push_back(e);
  return ostrell::testing::runProgram(run);
}

TEST(Binary, HelpExitsZero) {
  auto o = runBinary({"-h"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out.rfind("Usage:\n  ostrell [OPTIONS]\n", 0), 0u) << o.out;
  EXPECT_NE(o.out.find("Application Options:"), std::string::npos);
  EXPECT_NE(o.out.find("Help Options:"), std::string::npos);
  EXPECT_NE(o.out.find("\n  -t, --test "), std::string::npos) << o.out;
  // The text ends with its last option; no blank line follows.
  EXPECT_TRUE(o.out.ends_with("Show this help message\n")) << o.out;
  EXPECT_EQ(o.err, "");
}

// The example tree a fresh start writes loads cleanly under -t, from the
// directory its relative ConfDir names, and -t adds nothing to it.
TEST(Binary, TestAcceptsTheShippedExamples) {
  ostrell::testing::TempDir t;
  ASSERT_TRUE(ostrell::config::writeDefaultExampleConf(t.sub("ostrell.conf")));
  const std::string example = t.sub("example");
  const auto before = std::distance(std::filesystem::recursive_directory_iterator(t.path()), {});
  auto o = runBinary({"-t", "-c=" + example + "/ostrell.conf"}, {}, example);
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(o.out, "3 checks loaded, 0 files with errors\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(std::distance(std::filesystem::recursive_directory_iterator(t.path()), {}), before);

  // The default file alone has no key.
  o = runBinary({"-t", "-c=" + t.sub("ostrell.conf")}, {}, t.path());
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, t.sub("ostrell.conf") +
                       ": Config.NscaConfig.PSK: required, but not set\n0 checks loaded, 1 file with errors\n");
}

// An administrator's everyday mistakes, through the real command: each is
// said with its file and place and a hint at the fix. Warnings leave the
// status alone, since a start runs those checks; a program no run could
// start fails the test.
TEST(Binary, TestSaysEverydayMistakes) {
  ostrell::testing::TempDir t;
  const std::string checks = t.sub("checks");
  std::filesystem::create_directory(checks);
  const std::string conf = t.write("ostrell.conf",
                                   "ConfDir = \"" + checks +
                                       "\"\n[NSCA]\nSever = \"nsca.example.com\"\nPSK = "
                                       "\"k\"\n[Spol]\nDir = \"/var/spool/x\"\n",
                                   0644);
  const std::string json =
      t.write("checks/a.json", "{\"name\": \"disk\", \"exe\": \"/bin/true\",\n \"dealy\": \"5m\"}\n");
  const std::string xml = t.write("checks/b.xml", "<check name=\"load\" exe=\"/bin/true\" dealy=\"5m\"/>\n");
  const std::string yaml = t.write("checks/c.yaml", "Check Name: disk\nExecutable: /bin/true\nRun Dealy Period: 5m\n");
  const std::string prog = t.write("check_plain", "#!/bin/sh\necho OK\n", 0644);
  const std::string noexec = t.write("checks/d.yml", "Check Name: plain\nExecutable: " + prog + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(prog.c_str(), &st), 0);
  const std::string me = ::getpwuid(::geteuid())->pw_name;
  const std::string owner = ::getpwuid(st.st_uid)->pw_name;

  auto o = runBinary({"-t", "-c=" + conf});
  EXPECT_EQ(o.status, 1) << o.out;
  EXPECT_EQ(o.err, "");
  std::vector<std::string> lines;
  std::istringstream in(o.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "3 checks loaded, 1 file with errors");
  lines.pop_back();
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> want = {
      conf + ": warning: line 5, column 2: unknown key 'Spol'; did you mean 'Spool'?",
      conf + ": warning: line 3, column 1: unknown key 'Sever'; did you mean 'Server'?",
      conf +
          ": warning: it holds the pre-shared key and is readable by every user (mode 0644); make it readable by "
          "its owner only (chmod o-r " +
          conf + ")",
      json + ": warning: line 2, column 2: unknown key 'dealy'; did you mean 'delay'?",
      xml + ": warning: line 1, column 36: unknown key 'dealy'; did you mean 'delay'?",
      yaml + ": warning: line 3, column 1: unknown key 'Run Dealy Period'; did you mean 'Run Delay Period'?",
      yaml + ": warning: check name \"disk\" is also the name of " + json + "; both run and report as one service",
      noexec + ": program '" + prog + "' is not executable by user '" + me + "' (mode 0644, owner " + owner +
          "); make it executable (chmod +x " + prog + ")",
  };
  std::sort(want.begin(), want.end());
  EXPECT_EQ(lines, want);

  // The word after -c is said, and -t still tests the file it was given.
  o = runBinary({"-t", "-c", conf, "-c=" + conf});
  EXPECT_EQ(o.err, "the word '" + conf + "' after -c is ignored; write -c=" + conf + "\n");
  EXPECT_NE(o.out.find("unknown key 'Sever'"), std::string::npos) << o.out;

  // A check folder that is not there: a start makes it, empty.
  const std::string none = t.write("none.conf", "ConfDir = \"" + t.sub("gone") + "\"\n[NSCA]\nPSK = \"k\"\n");
  o = runBinary({"-t", "-c=" + none});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, t.sub("gone") +
                       ": warning: the check folder (ConfDir) does not exist; a start would create it, "
                       "empty, and run no checks\n0 checks loaded, 0 files with errors\n");
}

// A missing --run name is said once.
TEST(Binary, RunWithoutNameIsSaidOnce) {
  auto o = runBinary({"--run", "dummy"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "expected argument for flag `--run' (write --run=NAME)\n");
}

TEST(Binary, ShortVersionWins) {
  const auto b = ostrell::version::Version();
  for (auto args : {std::vector<std::string>{"-v"}, {"-V", "-v"}, {"-vV"}, {"--detail", "--version"}}) {
    auto o = runBinary(args);
    EXPECT_EQ(o.status, 0);
    ASSERT_FALSE(o.out.empty());
    EXPECT_EQ(o.out.find('\n'), o.out.size() - 1) << o.out;  // one line only
    EXPECT_NE(o.out.find(b.SourceControl), std::string::npos) << o.out;
  }
  auto d = runBinary({"-V"});
  EXPECT_EQ(d.status, 0);
  EXPECT_NE(d.out.find("\n\n====\nSource Control: "), std::string::npos) << d.out;
  EXPECT_NE(d.out.find("Build Host: "), std::string::npos) << d.out;
}

TEST(Binary, UnknownOptionFails) {
  auto o = runBinary({"--frobnicate"});
  EXPECT_NE(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("unknown flag `frobnicate'"), std::string::npos) << o.err;
}

TEST(Binary, DebugWithValueIsReportedTwice) {
  auto o = runBinary({"--debug=x"});
  EXPECT_NE(o.status, 0);
  const std::string msg = "bool flag `-d, --debug' cannot have an argument";
  EXPECT_TRUE(std::regex_match(o.err, std::regex(msg + "\n" + R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + msg + "\n")))
      << o.err;
}

TEST(Binary, BadDebugEnvironmentFails) {
  auto o = runBinary({}, {"OSTRELL_DEBUG=sometimes"});
  EXPECT_NE(o.status, 0);
  EXPECT_NE(o.err.find("OSTRELL_DEBUG=\"sometimes\""), std::string::npos) << o.err;
}

}  // namespace
