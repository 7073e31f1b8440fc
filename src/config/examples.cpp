// The default configuration and the tree of annotated examples, written when
// the configuration file is missing. The files are compiled in, so the agent
// never depends on files shipped beside it.

#include <array>
#include <string>
#include <string_view>

#include "base/paths.h"
#include "config/config.h"
#include "config_data.h"

namespace ostrell::config {

namespace {

// The built-in files name the default server by this token, so that a build
// with another default server writes examples that agree with it.
constexpr std::string_view kServerToken = "@DFLT_SERVER@";

std::string withServer(std::string_view content) {
  std::string out;
  out.reserve(content.size());
  size_t i = 0;
  for (size_t k; (k = content.find(kServerToken, i)) != std::string_view::npos; i = k + kServerToken.size()) {
    out.append(content.substr(i, k - i));
    out.append(kDefaultServer);
  }
  out.append(content.substr(i));
  return out;
}

Result<std::string> builtin(const std::string& name) {
  auto c = config_data(name);
  if (!c) return fail("built-in example file " + name + " is missing from this build");
  return withServer(*c);
}

bool hasExampleSuffix(std::string_view name) {
  for (std::string_view s : {".json", ".yaml", ".yml", ".xml", ".txt"})
    if (name.size() >= s.size() && name.substr(name.size() - s.size()) == s) return true;
  return false;
}

}  // namespace

Result<> writeDefaultExampleConf(const std::string& confPath) {
  const std::string d = paths::dir(confPath);
  const std::string e = paths::join(d, "example");
  const std::string x = paths::join(e, "ostrell.conf");

  if (auto done = paths::mkdirAll(d, 0700); !done) return done;
  if (auto done = paths::writeFile(confPath, dfltConfBytes(), 0600); !done) return done;
  if (auto done = paths::mkdirAll(e, 0700); !done) return done;
  auto conf = builtin("testdata/ostrell.conf");
  if (!conf) return fail(conf.error());
  if (auto done = paths::writeFile(x, *conf, 0600); !done) return done;
  return writeExampleChecks(paths::join(e, "checks"));
}

Result<> writeExampleChecks(const std::string& dirIn) {
  auto dir = paths::canonicalise(dirIn);
  if (!dir) return fail(dir.error());
  if (auto done = paths::mkdirAll(*dir, 0700); !done) return done;
  for (std::string_view set : {"exampledata", "testdata"}) {
    for (std::string_view name : config_data_list(set)) {
      if (!hasExampleSuffix(name)) continue;
      auto content = builtin(std::string(set) + "/" + std::string(name));
      if (!content) return fail(content.error());
      if (auto done = paths::writeFile(paths::join(*dir, name), *content, 0600); !done) return done;
    }
  }
  return {};
}

}  // namespace ostrell::config
