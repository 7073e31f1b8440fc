// The Debian package, built by cpack from this build tree (what `make deb`
// runs on the release tree), then taken apart with dpkg-deb. Runs only where
// dpkg-deb is installed.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/temp_dir.h"
#include "test_paths.h"

namespace {

namespace fs = std::filesystem;
using ostrell::testing::ProgramOutcome;
using ostrell::testing::ProgramRun;
using ostrell::testing::runProgram;

// The program's path on PATH, or "" when it is not there.
std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string d; std::getline(dirs, d, ':');) {
    const std::string p = d + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

ProgramOutcome run(std::vector<std::string> argv, std::chrono::seconds limit = std::chrono::seconds(60)) {
  return runProgram(ProgramRun{.argv = std::move(argv), .limit = limit});
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

struct Built {
  std::string deb, version, arch;
};

class Package : public ::testing::Test {
 protected:
  void SetUp() override {
    dpkgDeb = onPath("dpkg-deb");
    if (dpkgDeb.empty()) GTEST_SKIP() << "dpkg-deb is not installed";
    if (!fs::exists(OSTRELL_BUILD_DIR "/doc/ostrell.8.gz"))
      GTEST_SKIP() << "the man page was not built (scdoc missing)";
  }

  // One cpack run into the test's own directory; packaging must not
  // rebuild the executable that other tests are running.
  Built build() {
    struct stat before {
    }, after{};
    ::stat(OSTRELL_BINARY, &before);
    auto o = run({OSTRELL_CPACK, "--config", OSTRELL_BUILD_DIR "/CPackConfig.cmake", "-G", "DEB", "-B", dir.path()},
                 std::chrono::seconds(240));
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    ::stat(OSTRELL_BINARY, &after);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

    Built b;
    const std::regex name(R"(ostrell_([0-9][A-Za-z0-9.+~]*)_([a-z0-9-]+)\.deb)");
    for (const auto& e : fs::directory_iterator(dir.path())) {
      std::smatch m;
      const std::string f = e.path().filename();
      if (!std::regex_match(f, m, name)) continue;
      EXPECT_TRUE(b.deb.empty()) << "second package " << f;
      b = {e.path(), m[1], m[2]};
    }
    return b;
  }

  std::string dpkgDeb;
  ostrell::testing::TempDir dir{"ostrell-pkg"};
};

TEST_F(Package, ContentsModesAndUnpackedExecutable) {
  const Built b = build();
  ASSERT_FALSE(b.deb.empty()) << "no ostrell_<version>_<arch>.deb in " << dir.path();

  // Control fields: the name's version and architecture, and dependencies
  // computed from the shared libraries.
  auto f = run({dpkgDeb, "-f", b.deb, "Package", "Version", "Architecture", "Depends"});
  ASSERT_EQ(f.status, 0) << f.err;
  const std::string fields = f.out;
  EXPECT_NE(fields.find("Package: ostrell\n"), std::string::npos) << fields;
  EXPECT_NE(fields.find("Version: " + b.version + "\n"), std::string::npos) << fields;
  EXPECT_NE(fields.find("Architecture: " + b.arch + "\n"), std::string::npos) << fields;
  for (const char* lib : {"libc6", "libssl3", "libsystemd0", "libstdc++6"})
    EXPECT_NE(fields.find(lib), std::string::npos) << lib << " missing from\n" << fields;

  // Every file with its mode, owned by root; nothing outside /usr but the
  // two conffiles, the agent file readable by root alone.
  auto c = run({dpkgDeb, "-c", b.deb});
  ASSERT_EQ(c.status, 0) << c.err;
  std::map<std::string, std::string> files;
  for (const auto& l : linesOf(c.out)) {
    std::istringstream in(l);
    std::string mode, owner, size, date, time, path;
    in >> mode >> owner >> size >> date >> time >> path;
    EXPECT_EQ(owner, "root/root") << l;
    EXPECT_TRUE(path.rfind("./usr/", 0) == 0 || path.rfind("./etc/", 0) == 0) << l;
    if (mode[0] == 'd')
      EXPECT_EQ(mode, "drwxr-xr-x") << l;
    else
      files[path] = mode;
  }
  EXPECT_EQ(files, (std::map<std::string, std::string>{
                       {"./usr/bin/ostrell", "-rwxr-xr-x"},
                       {"./usr/lib/systemd/system/ostrell.service", "-rw-r--r--"},
                       {"./usr/lib/systemd/system/ostrell-debug.service", "-rw-r--r--"},
                       {"./usr/share/man/man8/ostrell.8.gz", "-rw-r--r--"},
                       {"./usr/share/doc/ostrell/README.md", "-rw-r--r--"},
                       {"./usr/share/doc/ostrell/copyright", "-rw-r--r--"},
                       {"./usr/share/doc/ostrell/changelog.gz", "-rw-r--r--"},
                       {"./usr/share/doc/ostrell/examples/ostrell.conf", "-rw-r--r--"},
                       {"./usr/share/doc/ostrell/examples/checks/README.txt", "-rw-r--r--"},
                       {"./usr/share/doc/ostrell/examples/checks/checkconfig.json", "-rw-r--r--"},
                       {"./usr/share/doc/ostrell/examples/checks/checkconfig.xml", "-rw-r--r--"},
                       {"./usr/share/doc/ostrell/examples/checks/checkconfig.yaml", "-rw-r--r--"},
                       {"./etc/ostrell/ostrell.conf", "-rw-------"},
                       {"./etc/logrotate.d/ostrell", "-rw-r--r--"},
                       {"./usr/share/lintian/overrides/ostrell", "-rw-r--r--"},
                   }));

  // The maintainer scripts and the conffiles; what the scripts do is the
  // lifecycle test's (package_lifecycle.sh).
  const std::string control = dir.sub("control");
  ASSERT_EQ(run({dpkgDeb, "-e", b.deb, control}).status, 0);
  for (const char* script : {"preinst", "postinst", "prerm", "postrm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((control + "/" + script).c_str(), &st), 0) << script;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << script;
  }
  auto conffiles = run({"/bin/cat", control + "/conffiles"});
  EXPECT_EQ(conffiles.out, "/etc/ostrell/ostrell.conf\n/etc/logrotate.d/ostrell\n");

  // Unpacked: the executable answers -v with this build's version, and the
  // units run it.
  const std::string root = dir.sub("root");
  auto x = run({dpkgDeb, "-x", b.deb, root});
  ASSERT_EQ(x.status, 0) << x.err;
  auto packaged = run({root + "/usr/bin/ostrell", "-v"});
  auto built = run({OSTRELL_BINARY, "-v"});
  EXPECT_EQ(packaged.status, 0) << packaged.err;
  EXPECT_EQ(packaged.out, built.out);
  EXPECT_FALSE(packaged.out.empty());
  for (const char* unit : {"ostrell", "ostrell-debug"}) {
    auto u = run({"/bin/cat", root + "/usr/lib/systemd/system/" + unit + ".service"});
    EXPECT_NE(u.out.find("\nExecStart=/usr/bin/ostrell"), std::string::npos) << u.out;
    EXPECT_EQ(u.out.find("/usr/local"), std::string::npos) << u.out;
  }

  // The man page is roff with the sections an administrator looks for.
  auto man = run({"/bin/gzip", "-dc", root + "/usr/share/man/man8/ostrell.8.gz"});
  ASSERT_EQ(man.status, 0) << man.err;
  EXPECT_NE(man.out.find(".TH \"ostrell\" \"8\""), std::string::npos);
  for (const char* section : {"NAME", "SYNOPSIS", "OPTIONS", "ENVIRONMENT", "FILES", "SIGNALS", "EXIT STATUS",
                              "CONFIGURATION", "CHECK DEFINITIONS", "EXAMPLES"})
    EXPECT_NE(man.out.find(std::string("\n.SH ") + section + "\n"), std::string::npos) << section;

  // lintian, where installed, finds nothing even among its pedantic tags.
  // Only an optimised build can have fortified functions; a sanitised
  // executable is never shipped, so there only errors count.
  const std::string lintian = onPath("lintian");
  if (!lintian.empty()) {
    std::vector<std::string> argv = {lintian, "--pedantic", "--fail-on",
                                     OSTRELL_SANITIZED ? "error" : "error,warning,info,pedantic"};
    if (!OSTRELL_OPTIMISED) argv.insert(argv.end(), {"--suppress-tags", "hardening-no-fortify-functions"});
    argv.push_back(b.deb);
    auto l = run(argv, std::chrono::seconds(240));
    EXPECT_EQ(l.status, 0) << l.out << l.err;
    if (!OSTRELL_SANITIZED) {
      EXPECT_EQ(l.out, "");
    }
  }
}

}  // namespace
