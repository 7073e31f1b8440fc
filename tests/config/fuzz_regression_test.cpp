// Every input kept in fuzz/regression goes through the path its fuzz target
// takes (read, validate, set up; or decode the agent file over the
// defaults). Each once crashed, hung or was wrongly refused somewhere; it
// must now simply come back, with a check, nothing, or an error.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/readers.h"
#include "support/temp_dir.h"
#include "test_paths.h"

namespace ostrell::config {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputs(const std::string& format) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(fs::path(OSTRELL_SOURCE_DIR) / "fuzz" / "regression" / format))
    if (e.is_regular_file()) out.push_back(e.path());
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(FuzzRegression, CheckDefinitionsComeBack) {
  ostrell::testing::TempDir tmp;
  Config conf;
  conf.HostID = "fuzz-host";
  conf.NscaConfig = std::make_shared<NscaNgConfig>(NscaNgConfig{"mon", 5668, "fuzz-host", "psk"});
  static const struct {
    const char* dir;
    Format format;
  } formats[] = {{"json", Format::JSON}, {"xml", Format::XML}, {"yaml", Format::YAML}};
  size_t seen = 0;
  for (const auto& f : formats) {
    for (const auto& p : inputs(f.dir)) {
      SCOPED_TRACE(p.string());
      ++seen;
      auto parsed = parseCheck(f.format, slurp(p));
      if (!parsed || !*parsed) continue;
      CheckConfig& c = **parsed;
      (void)c.validate();
      if (c.WorkingDir && !c.WorkingDir->empty()) c.WorkingDir = tmp.sub("wd");
      c.configPath = "checks/fuzz.def";
      (void)c.setup(conf);
    }
  }
  EXPECT_GT(seen, 0u);
}

TEST(FuzzRegression, AgentFilesComeBack) {
  size_t seen = 0;
  for (const auto& p : inputs("toml")) {
    SCOPED_TRACE(p.string());
    ++seen;
    Config c;
    ASSERT_TRUE(decodeConfig(c, dfltConfBytes(), "defaults"));
    (void)decodeConfig(c, slurp(p), p.string());
  }
  EXPECT_GT(seen, 0u);
}

// The inputs that once were wrongly refused load as definitions.
TEST(FuzzRegression, BlockScalarsLoad) {
  for (const char* name : {"block-scalar-dashes.yaml", "block-scalar-brackets.yaml"}) {
    SCOPED_TRACE(name);
    auto parsed = parseYAML(slurp(fs::path(OSTRELL_SOURCE_DIR) / "fuzz" / "regression" / "yaml" / name));
    ASSERT_TRUE(parsed) << parsed.error().text();
    ASSERT_TRUE(*parsed);
    EXPECT_FALSE((*parsed)->Name.empty());
  }
}

}  // namespace
}  // namespace ostrell::config
