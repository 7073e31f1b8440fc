// A rendered check definition reaches its program as rendered: argument
// records, environment entries and their quotes.
#include <gtest/gtest.h>

#include <sstream>

#include "process/spawn.h"
#include "run/render.h"
#include "support/run_process.h"

namespace ostrell::exec {
namespace {

using config::Argument;
using config::CheckConfig;
using config::Env;

ProcessResult run(const ProcessDesc& d) { return testing::runProcessHere(d); }

std::string errText(const ProcessResult& r) { return r.err ? r.err->text() : "<none>"; }

// No shell strips the quotes on the way, so the program sees them literally: it's arrives as
// 'it'"'"'s'. Each Argument becomes a single element, hence "-w 80%" in one pair of brackets.
TEST(RunProcess, ArgumentsReachTheProgramAsRendered) {
  CheckConfig c;
  c.Executable = "/bin/sh";
  // The script text sets the no-quote flag because sh would otherwise receive it wrapped in quotes
  // and fail to run it as a loop. The "sh" after it becomes $0, so the loop prints only what
  // follows.
  c.Arguments = std::vector<std::optional<Argument>>{
      Argument{"", "positional", "-c", false, std::nullopt},
      Argument{"", "positional", "for a; do printf '[%s]\\n' \"$a\"; done", true, std::nullopt},
      Argument{"", "positional", "sh", false, std::nullopt},
      Argument{"name", "long", "it's", false, std::nullopt},
      Argument{"w", "short", "80%", false, std::nullopt},
      Argument{"opt", "long", "", false, std::nullopt},
      Argument{"", "positional", "a b", true, std::nullopt},
      Argument{"", "positional", "$HOME", false, std::nullopt},
  };
  c.Environ.emplace();
  auto d = Cmd(c, std::nullopt);
  auto r = run(d);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 0) << errText(r) << r.errOut;
  EXPECT_EQ(r.out, "[--name='it'\"'\"'s']\n[-w 80%]\n[--opt='']\n[a b]\n['$HOME']\n");
}

TEST(RunProcess, EnvironmentReachesTheProgramWithItsQuotes) {
  CheckConfig c;
  c.Executable = "/usr/bin/env";
  // The empty optional in the list adds no entry; the other three keep their order.
  c.Environ = std::vector<std::optional<Env>>{Env{"FOO", "a b"}, Env{"EMPTY", ""}, std::nullopt, Env{"PLAIN", "x"}};
  auto r = run(Cmd(c, std::nullopt));
  EXPECT_EQ(r.exitCode, 0) << errText(r);
  EXPECT_EQ(r.out, "FOO='a b'\nEMPTY=''\nPLAIN=x\n");

  // A present but empty Environ gives an empty environment, and AddEnv does not bring the
  // inherited one back.
  c.Environ.emplace();
  c.AddEnv = true;
  r = run(Cmd(c, std::nullopt));
  EXPECT_EQ(r.exitCode, 0) << errText(r);
  EXPECT_EQ(r.out, "");
}

TEST(RunProcess, CheckEntryOverridesInheritedName) {
  CheckConfig c;
  c.Executable = "/usr/bin/env";
  c.AddEnv = true;
  c.Environ = std::vector<std::optional<Env>>{Env{"PATH", "/opt/x/bin"}};
  auto r = run(Cmd(c, std::nullopt));
  EXPECT_EQ(r.exitCode, 0) << errText(r);
  // The leading newline requires another variable to be printed before PATH.
  EXPECT_NE(r.out.find("\nPATH=/opt/x/bin\n"), std::string::npos) << r.out;
  size_t count = 0;
  std::istringstream lines(r.out);
  // Counts the lines that start with PATH=, since a duplicate left beside the override would still
  // satisfy the search above.
  for (std::string line; std::getline(lines, line);) count += line.starts_with("PATH=");
  EXPECT_EQ(count, 1u);
}

}  // namespace
}  // namespace ostrell::exec
