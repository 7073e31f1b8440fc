// The cgroup limits: their text, the [Cgroups] table, a check's own limits
// in each definition format, and the agent's defaults for those it leaves out.
#include "config/limits.h"

#include <gtest/gtest.h>

#include <fstream>

#include "config/config.h"
#include "config/readers.h"
#include "support/temp_dir.h"

namespace ostrell::config {
namespace {

// Covers the three single-value parsers by themselves, before any file format is involved; nullopt
// marks a text that must be refused.
TEST(Limits, TextOfEachLimit) {
  // MiB counts in powers of two and GB in powers of ten: "64MiB" is 67108864 bytes, "1GB" is
  // 1000000000. A bare number is bytes, so "1048576" is exactly the 1MiB minimum and is taken.
  static const struct {
    const char* text;
    std::optional<uint64_t> bytes;
  } memory[] = {{"64MiB", 64u << 20},   {"1GB", 1000000000u},   {"1048576", 1u << 20},
                {"1KiB", std::nullopt}, {"lots", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : memory) {
    auto r = parseMemoryMax(c.text);
    // Turning the result into an optional lets taken and refused rows share one comparison. It
    // drops the error text, which is why that is checked separately below.
    EXPECT_EQ(r ? std::optional<uint64_t>(*r) : std::nullopt, c.bytes) << c.text;
  }
  EXPECT_EQ(parseMemoryMax("1KiB").error().text(), "\"1KiB\" is less than 1MiB");

  // The share is counted in CPUs: "0.5" and "50%" both give 0.5, and "2" means two whole CPUs.
  // Zero and negative shares are refused, and so is "2000", so there is an upper bound too.
  static const struct {
    const char* text;
    std::optional<double> share;
  } cpu[] = {{"0.5", 0.5},         {"50%", 0.5},           {"2", 2.0},          {"0", std::nullopt},
             {"-1", std::nullopt}, {"half", std::nullopt}, {"%", std::nullopt}, {"2000", std::nullopt}};
  for (const auto& c : cpu) {
    auto r = parseCpuMax(c.text);
    EXPECT_EQ(r ? std::optional<double>(*r) : std::nullopt, c.share) << c.text;
  }
  EXPECT_EQ(parseCpuMax("half").error().text(),
            "\"half\" is no share of a CPU; write \"0.5\" or \"50%\" for half of one");
  EXPECT_FALSE(checkPidsMax(0));
  EXPECT_EQ(*checkPidsMax(20), 20);
}

TEST(Limits, TheCgroupsTable) {
  Config c;
  ASSERT_TRUE(decodeConfig(c, dfltConfBytes(), "defaults"));
  EXPECT_TRUE(c.Cgroups.Enabled);
  EXPECT_EQ(c.Cgroups.Parent, "");
  // By default no limit has a value. Empty is distinct from zero, which the parsers refuse.
  EXPECT_FALSE(c.Cgroups.MemoryMax || c.Cgroups.PidsMax || c.Cgroups.CpuMax);
  std::vector<std::string> unknown;
  // Decoded over the defaults already in `c`. The texts become numbers at this point: "64MiB" is
  // held as 67108864 and "25%" as 0.25.
  ASSERT_TRUE(decodeConfig(c,
                           "[Cgroups]\nEnabled = false\nParent = \"/ostrell\"\nMemoryMax = \"64MiB\"\nPidsMax = 32\n"
                           "CpuMax = \"25%\"\n",
                           "/etc/x.conf", &unknown));
  EXPECT_TRUE(unknown.empty());
  EXPECT_FALSE(c.Cgroups.Enabled);
  EXPECT_EQ(c.Cgroups.Parent, "/ostrell");
  EXPECT_EQ(c.Cgroups.MemoryMax, 64u << 20);
  EXPECT_EQ(c.Cgroups.PidsMax, 32);
  EXPECT_EQ(c.Cgroups.CpuMax, 0.25);

  static const struct {
    const char* text;
    const char* err;
  } bad[] = {
      {"[Cgroups]\nParent = \"ostrell\"\n", "Cgroups.Parent: must start with '/'"},
      {"[Cgroups]\nMemoryMax = \"1KiB\"\n", "Cgroups.MemoryMax: \"1KiB\" is less than 1MiB"},
      {"[Cgroups]\nPidsMax = 0\n", "Cgroups.PidsMax: 0 is less than 1"},
      {"[Cgroups]\nCpuMax = \"all\"\n", "Cgroups.CpuMax: \"all\" is no share of a CPU"},
  };
  for (const auto& b : bad) {
    Config d;
    auto r = decodeConfig(d, b.text, "/etc/x.conf");
    ASSERT_FALSE(r) << b.text;
    EXPECT_NE(r.error().text().find("/etc/x.conf"), std::string::npos) << r.error().text();
    EXPECT_NE(r.error().text().find(b.err), std::string::npos) << r.error().text();
  }
}

// Each definition sets memory and pids but no CPU share, while the agent has defaults for memory
// and CPU. After setup() memory must be the check's 64MiB and not the agent's 1GiB, pids the
// check's 20, and CPU the agent's 0.5.
TEST(Limits, ACheckSetsItsOwnInEachFormatAndTakesTheDefaultsForTheRest) {
  static const struct {
    Format f;
    const char* text;
  } cases[] = {
      {Format::JSON,
       R"({"name": "c", "exe": "/bin/true", "memory_max": "64MiB", "pids_max": 20, "keep_processes": true})"},
      {Format::XML, R"(<check name="c" exe="/bin/true" memoryMax="64MiB" pidsMax="20" keepProcesses="true"/>)"},
      {Format::YAML, "Check Name: c\nExecutable: /bin/true\nMemory Max: 64MiB\nPids Max: 20\nKeep Processes: true\n"},
  };
  Config conf;
  conf.HostID = "h";
  conf.NscaConfig = std::make_shared<NscaNgConfig>(NscaNgConfig{"mon", 5668, "id", "psk"});
  conf.Cgroups.MemoryMax = 1u << 30;
  conf.Cgroups.CpuMax = 0.5;
  for (const auto& c : cases) {
    std::vector<std::string> unknown;
    auto check = parseCheck(c.f, c.text, &unknown);
    ASSERT_TRUE(check) << check.error().text();
    // gtest evaluates the streamed part on failure alone, so front() is not called on an empty
    // vector.
    EXPECT_TRUE(unknown.empty()) << unknown.front();
    (*check)->configPath = "/etc/ostrell/checks/c";
    ASSERT_TRUE((*check)->setup(conf));
    EXPECT_EQ((*check)->memoryLimit, 64u << 20) << c.text;
    EXPECT_EQ((*check)->pidsLimit, 20) << c.text;
    EXPECT_EQ((*check)->cpuLimit, 0.5) << c.text;  // the agent's default
    EXPECT_TRUE((*check)->KeepProcesses) << c.text;
  }
  // Parsing accepts "lots" because the limit is still plain text at that stage; setup() is what
  // judges it. The path is set before setup() since the error quotes it, along with the key as
  // JSON spells it.
  auto bad = parseCheck(Format::JSON, R"({"name": "c", "exe": "/bin/true", "cpu_max": "lots"})");
  ASSERT_TRUE(bad);
  (*bad)->configPath = "/etc/ostrell/checks/c.json";
  auto r = (*bad)->setup(conf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "check \"c\" in /etc/ostrell/checks/c.json: cpu_max: \"lots\" is no share of a CPU; write \"0.5\" or "
            "\"50%\" for half of one");
}

}  // namespace
}  // namespace ostrell::config
