/*
 * Holds CheckConfig::validate() to its exact report, one table row per situation. Each row starts
 * from a definition that passes, applies its change and compares the whole error text, where an
 * empty expectation means success. validate() is called directly, without setup, so nothing is
 * filled in or created first: a missing working directory is refused here, while setup would make
 * it. A second test covers the text form of CheckDuration.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "check_describe.h"
#include "config/check_config.h"
#include "support/temp_dir.h"

namespace ostrell::config {
namespace {

using ostrell::testing::TempDir;
using testing::validationLine;

class CheckValidate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    exe_ = dir_ + "/plugin";
    // The content and mode do not matter; the rows show that validation asks for an existing path
    // that is not a directory.
    std::ofstream(exe_) << "x";
    std::filesystem::create_symlink(exe_, dir_ + "/link");
  }
  // Fills what validation needs and nothing more. The identifier is present but empty, which
  // passes; the row with an empty NSCA block shows that an absent one does not.
  void makeValid(CheckConfig& c) {
    c.Name = "n";
    c.CheckType = "service";
    c.Executable = exe_;
    c.NscaConfig = std::make_shared<NscaNgConfig>(NscaNgConfig{"s", 1, "", "k"});
  }
  // Builds an argument with quoting left on and no separator, two settings the rows do not vary.
  static Argument arg(std::string sw, std::string type, std::optional<std::string> value) {
    return Argument{std::move(sw), std::move(type), std::move(value), false, std::nullopt};
  }
  // Declared ahead of dir_, whose initialiser calls tmp_.path().
  TempDir tmp_;
  std::string dir_ = tmp_.path();
  std::string exe_;
};

TEST_F(CheckValidate, Table) {
  // A local copy that the lambdas can capture by value; naming dir_ inside them would capture the
  // fixture instead.
  const std::string dir = dir_;
  const struct {
    const char* what;
    std::function<void(CheckConfig&)> change;
    std::string want;  // empty: passes
  } cases[] = {
      {"valid as made", [](CheckConfig&) {}, ""},
      {"empty name", [](CheckConfig& c) { c.Name = ""; }, validationLine("CheckConfig.Name", "Name", "required")},
      // The name is a field of the core's command: what would split it is refused.
      {"name with a semicolon", [](CheckConfig& c) { c.Name = "disk;root"; },
       validationLine("CheckConfig.Name", "Name", "excludes",
                      "\"disk;root\" holds ';', which ends a field of the core's command; rename the check")},
      {"name with a line break", [](CheckConfig& c) { c.Name = "disk\n[1] SHUTDOWN_PROGRAM"; },
       validationLine("CheckConfig.Name", "Name", "excludes",
                      "\"disk\\n[1] SHUTDOWN_PROGRAM\" holds a control character; the core's command must be one "
                      "line; rename the check")},
      {"host override with a semicolon", [](CheckConfig& c) { c.HostOverride = "web;01"; },
       validationLine("CheckConfig.HostOverride", "HostOverride", "excludes",
                      "\"web;01\" holds ';', which ends a field of the core's command; correct the host name")},
      {"name with spaces, brackets and UTF-8", [](CheckConfig& c) { c.Name = "Disk (root) – ü"; }, ""},
      {"empty type", [](CheckConfig& c) { c.CheckType = ""; },
       validationLine("CheckConfig.CheckType", "CheckType", "required")},
      {"type with capitals", [](CheckConfig& c) { c.CheckType = "Service"; },
       validationLine("CheckConfig.CheckType", "CheckType", "oneof", "'Service' is not one of: service, host")},
      {"host type", [](CheckConfig& c) { c.CheckType = "host"; }, ""},
      {"absent NSCA block is not checked", [](CheckConfig& c) { c.NscaConfig.reset(); }, ""},
      {"empty NSCA block", [](CheckConfig& c) { c.NscaConfig = std::make_shared<NscaNgConfig>(); },
       validationLine("CheckConfig.NscaConfig.Server", "Server", "required") + "\n" +
           validationLine("CheckConfig.NscaConfig.Port", "Port", "required") + "\n" +
           validationLine("CheckConfig.NscaConfig.AuthID", "AuthID", "required") + "\n" +
           validationLine("CheckConfig.NscaConfig.PSK", "PSK", "required")},
      {"executable is a directory", [dir](CheckConfig& c) { c.Executable = dir; },
       validationLine("CheckConfig.Executable", "Executable", "file", "'" + dir + "' is a directory, not a program")},
      {"executable missing", [dir](CheckConfig& c) { c.Executable = dir + "/nope"; },
       validationLine("CheckConfig.Executable", "Executable", "file",
                      "'" + dir + "/nope' does not exist (or a folder on its way cannot be read)")},
      {"executable empty", [](CheckConfig& c) { c.Executable = ""; },
       validationLine("CheckConfig.Executable", "Executable", "file", "not set: name the program to run")},
      {"executable through a link", [dir](CheckConfig& c) { c.Executable = dir + "/link"; }, ""},
      {"arguments: absent elements skipped, positional with empty value passes",
       [](CheckConfig& c) {
         // Arguments is absent until emplace makes an empty list, so this has to come before the
         // first push_back.
         c.Arguments.emplace();
         c.Arguments->push_back(std::nullopt);
         // The value is present though empty, which is enough for a positional argument; the short
         // one after it may go without a value altogether.
         c.Arguments->push_back(arg("", "positional", ""));
         c.Arguments->push_back(arg("v", "short", std::nullopt));
         c.Arguments->push_back(arg("x", "ms", "1"));
       },
       ""},
      {"arguments: each rule with its index",
       [](CheckConfig& c) {
         // Indexes in the report count absent elements too: element 1 is skipped, yet the next
         // faults are named [2], [3] and so on. Element 0 passes, as a one-letter switch may be of
         // type long.
         c.Arguments.emplace();
         c.Arguments->push_back(arg("v", "long", "1"));
         c.Arguments->push_back(std::nullopt);
         c.Arguments->push_back(arg("", "positional", std::nullopt));
         c.Arguments->push_back(arg("", "short", "1"));
         // One argument can break two rules; the switch is reported before the type.
         c.Arguments->push_back(arg("", "", std::nullopt));
         // Types are matched with their case, so "Long" is refused. Its missing value is no fault,
         // since only a positional argument must have one.
         c.Arguments->push_back(arg("f", "Long", std::nullopt));
       },
       validationLine("CheckConfig.Arguments[2].Value", "Value", "required_if",
                      "required, but not set (a positional argument is its value)") +
           "\n" +
           validationLine("CheckConfig.Arguments[3].Switch", "Switch", "required_unless",
                          "required, but not set (only a positional argument has none)") +
           "\n" +
           validationLine("CheckConfig.Arguments[4].Switch", "Switch", "required_unless",
                          "required, but not set (only a positional argument has none)") +
           "\n" + validationLine("CheckConfig.Arguments[4].Type", "Type", "required") + "\n" +
           validationLine("CheckConfig.Arguments[5].Type", "Type", "oneof",
                          "'Long' is not one of: short, long, ms, positional")},
      {"working directory missing", [dir](CheckConfig& c) { c.WorkingDir = dir + "/nope"; },
       validationLine("CheckConfig.WorkingDir", "WorkingDir", "dir",
                      "'" + dir + "/nope' is not an existing directory")},
      {"working directory present but empty", [](CheckConfig& c) { c.WorkingDir = ""; },
       validationLine("CheckConfig.WorkingDir", "WorkingDir", "dir", "'' is not an existing directory")},
      {"working directory is a file", [dir](CheckConfig& c) { c.WorkingDir = dir + "/plugin"; },
       validationLine("CheckConfig.WorkingDir", "WorkingDir", "dir",
                      "'" + dir + "/plugin' is not an existing directory")},
      {"working directory exists", [dir](CheckConfig& c) { c.WorkingDir = dir; }, ""},
      {"unchecked fields",
       [](CheckConfig& c) {
         // These would look wrong but are not validate()'s concern: an absent and an empty
         // environment entry, a negative delay, which setup refuses, and an empty list of accepted
         // returns.
         c.Environ.emplace();
         c.Environ->push_back(std::nullopt);
         c.Environ->push_back(Env{"", ""});
         c.Delay = CheckDuration{-1};
         c.AcceptableReturns.emplace();
       },
       ""},
      {"report in declaration order",
       [dir](CheckConfig& c) {
         // Three faults in different fields, to fix the order of the lines: name, program, then
         // arguments.
         c.Name = "";
         c.Executable = dir + "/missing";
         c.Arguments.emplace();
         c.Arguments->push_back(arg("v", "bad", "1"));
       },
       validationLine("CheckConfig.Name", "Name", "required") + "\n" +
           validationLine("CheckConfig.Executable", "Executable", "file",
                          "'" + dir + "/missing' does not exist (or a folder on its way cannot be read)") +
           "\n" +
           validationLine("CheckConfig.Arguments[0].Type", "Type", "oneof",
                          "'bad' is not one of: short, long, ms, positional")},
  };
  for (const auto& tc : cases) {
    // A fresh definition for each row, so no change carries over into the next.
    CheckConfig c;
    makeValid(c);
    tc.change(c);
    auto err = c.validate();
    if (tc.want.empty()) {
      // error() may be read only on failure, hence the condition inside the message.
      EXPECT_TRUE(err) << tc.what << ": " << (err ? "" : err.error().text());
    } else {
      // Fatal, because the comparison below reads the error; a row that passes by mistake
      // therefore ends the whole table.
      ASSERT_FALSE(err) << tc.what;
      EXPECT_EQ(err.error().text(), tc.want) << tc.what;
    }
  }
}

// 90'000'000'000 ns is written as "1m30s", and "250ms" reads back as 250'000'000 ns. A bare "90"
// has no unit and is refused, and the duration keeps the 250 ms it held.
TEST(CheckDurationText, MarshalAndUnmarshal) {
  CheckDuration d{90'000'000'000};
  EXPECT_EQ(d.MarshalText(), "1m30s");
  EXPECT_TRUE(d.UnmarshalText("250ms"));
  EXPECT_EQ(d.ns, 250'000'000);
  auto err = d.UnmarshalText("90");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "time: missing unit in duration \"90\"");
  EXPECT_EQ(d.ns, 250'000'000);  // unchanged by a failed parse
}

}  // namespace
}  // namespace ostrell::config
