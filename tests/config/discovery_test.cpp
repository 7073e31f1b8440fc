// Check discovery: which entries of the check directory are read, what a bad
// file costs (one line in one warning), and what the directory itself may do.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/paths.h"
#include "config/config.h"
#include "log/capture_target.h"
#include "support/captured_log.h"
#include "support/temp_dir.h"

namespace ostrell::config {
namespace {

namespace fs = std::filesystem;
using log::Severity;
using ostrell::testing::TempDir;

// Runs Config::getChecks on a check directory built afresh in a temporary folder, then compares
// the checks it loads and the lines it logs. The tests write definition files through the fixture,
// call getChecks with a logger whose lines are captured, and read back sorted names and warning
// texts. Config, logger and captured lines live as long as one test, so a second getChecks adds
// its warnings to those of the first. Here a bad file costs a warning while getChecks still
// succeeds, whereas an unusable directory comes back as an error.
std::string goodJSON(std::string_view name) { return fmt::format(R"({{"name": "{}", "exe": "/bin/sh"}})", name); }

class DiscoveryTest : public ::testing::Test {
 protected:
  DiscoveryTest() : logger(true) {
    cap = ostrell::testing::captureLog(logger);
    conf.HostID = "agent1";
    conf.ConfDir = dir.sub("checks");
    conf.NscaConfig = std::make_shared<NscaNgConfig>(NscaNgConfig{"server.example", 5668, "agent1", "k"});
    fs::create_directory(conf.ConfDir);
    ::chmod(conf.ConfDir.c_str(), 0700);  // whatever the umask: a folder only we may write to
  }

  // Creates the file with mode 0600, so the rule against files others can write to does not refuse
  // it; tests that need another mode call chmod afterwards. ASSERT_TRUE leaves only this helper on
  // failure: the test is marked failed, but its caller goes on.
  void put(std::string_view name, std::string_view content) {
    ASSERT_TRUE(paths::writeFile(conf.ConfDir + "/" + std::string(name), content, 0600));
  }
  // Sorted, so that a test can compare with a fixed list whatever order the files were loaded in.
  // Duplicates stay, which the tests with shared names depend on.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& c : conf.checks) out.push_back(c->Name);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Walks all lines captured since the fixture was built and keeps the order of logging. Nothing
  // is reset between loads, so tests that load twice compare against a running total.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& l : cap->lines())
      if (l.sev == Severity::Warning) out.push_back(l.text);
    return out;
  }

  // Declared first, hence built before and destroyed after the other members; the constructor body
  // already takes ConfDir from it.
  TempDir dir;
  log::Logger logger;
  log::CaptureTarget* cap = nullptr;
  Config conf;
};

TEST_F(DiscoveryTest, NoConfDirMeansNoChecks) {
  conf.ConfDir = "";
  EXPECT_TRUE(conf.getChecks(logger));
  EXPECT_TRUE(conf.checks.empty());
  // The count is asserted before the index below, which would read past the end of an empty list.
  ASSERT_EQ(cap->lines().size(), 1u);
  EXPECT_EQ(cap->lines()[0].text, "daemon.Config.getChecks: No check config directory specified; returning early.");
}

TEST_F(DiscoveryTest, MissingDirIsCreatedPrivateAndLoadedNextTime) {
  // Neither a nor a/b exists. The path is cleaned as text to a/checks2, the missing parent is
  // created too, and ConfDir itself is rewritten, which is why put further down writes into the
  // new folder.
  conf.ConfDir = dir.sub("a/b/../checks2");
  EXPECT_TRUE(conf.getChecks(logger));
  EXPECT_EQ(conf.ConfDir, dir.sub("a/checks2"));
  struct stat st {};
  ASSERT_EQ(::stat(conf.ConfDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(cap->has(Severity::Debug, "daemon.Config.getChecks: Check config dir '" + conf.ConfDir +
                                            "' does not exist; creating and returning early."));

  put("one.json", goodJSON("one"));
  EXPECT_TRUE(conf.getChecks(logger));
  EXPECT_EQ(names(), std::vector<std::string>{"one"});
}

// An empty folder counts as success and leaves a debug line, not a warning.
TEST_F(DiscoveryTest, EmptyDir) {
  EXPECT_TRUE(conf.getChecks(logger));
  EXPECT_TRUE(conf.checks.empty());
  EXPECT_TRUE(cap->has(Severity::Debug, "daemon.Config.getChecks: Check config dir '" + conf.ConfDir +
                                            "' has no checks; returning early."));
}

TEST_F(DiscoveryTest, DirectoryFailuresAreReturned) {
  // Must come before ConfDir is changed, since put writes into whatever ConfDir names at that
  // moment.
  put("plain", "x");
  conf.ConfDir = dir.sub("checks/plain");
  auto e = conf.getChecks(logger);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "open " + conf.ConfDir + ": not a directory");
  EXPECT_TRUE(cap->has(Severity::Error, "daemon.Config.getChecks: Received error when reading check config dir '" +
                                            conf.ConfDir + "': open "));

  // Here a parent of the path is a regular file, so the failure comes earlier than above, while
  // the path is being canonized and not when the folder is opened.
  conf.ConfDir = dir.sub("checks/plain/below");
  e = conf.getChecks(logger);
  ASSERT_FALSE(e);
  EXPECT_TRUE(cap->has(Severity::Error, "daemon.Config.getChecks: Received error when canonizing check config dir"));

  // A leading ~name asks for that user's home folder; an unknown user is an error, and the path is
  // not taken literally.
  conf.ConfDir = "~nosuchuser-ostrell/checks";
  e = conf.getChecks(logger);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "user: unknown user nosuchuser-ostrell");
}

// The suffix is compared without regard to case, so CHECK.YML and check.Json load. Only the last
// suffix counts: check.json.bak ends in .bak and is skipped, although its content is a valid
// definition.
TEST_F(DiscoveryTest, OnlyDefinitionFilesAreRead) {
  put("CHECK.YML", "Check Name: upper\nExecutable: /bin/sh\n");
  put("check.Json", goodJSON("mixed"));
  put("c.xml", R"(<check name="xml" exe="/bin/sh"/>)");
  put("d.yaml", "Check Name: yaml\nExecutable: /bin/sh\n");
  put("check.json.bak", goodJSON("bak"));
  put("check.conf", goodJSON("conf"));
  put("README", goodJSON("readme"));
  // A real directory is skipped despite its suffix and is not descended into, so "inner" must not
  // turn up among the names.
  fs::create_directory(conf.ConfDir + "/x.json");
  ASSERT_TRUE(paths::writeFile(conf.ConfDir + "/x.json/inner.json", goodJSON("inner"), 0600));
  // The link is not taken for a directory when entries are sorted out, so it gets as far as being
  // read and yields the single warning expected below.
  fs::create_directory_symlink(conf.ConfDir + "/x.json", conf.ConfDir + "/linkdir.json");

  EXPECT_TRUE(conf.getChecks(logger));
  EXPECT_EQ(names(), (std::vector<std::string>{"mixed", "upper", "xml", "yaml"}));
  EXPECT_TRUE(warnings().size() == 1u) << "the link to a directory is read as a file and fails";
  for (const char* f : {"check.json.bak", "check.conf", "README"})
    EXPECT_TRUE(cap->has(Severity::Debug, "daemon.Config.getChecks: File '" + conf.ConfDir + "/" + f +
                                              "' does not have a supported extension/suffix; skipping."))
        << f;
  EXPECT_TRUE(
      cap->has(Severity::Debug, "daemon.Config.getChecks: Filesystem object 'x.json' is a directory; skipping."));
  EXPECT_TRUE(cap->has(Severity::Debug,
                       "daemon.Config.getChecks: Added check config '" + conf.ConfDir + "/check.Json': mixed"));
}

TEST_F(DiscoveryTest, LinksAreFollowedAndDanglingOnesSkippedSilently) {
  // The target lies outside the check folder, so the check can be found only by following the
  // link.
  ASSERT_TRUE(paths::writeFile(dir.sub("real.json"), goodJSON("linked"), 0600));
  fs::create_symlink(dir.sub("real.json"), conf.ConfDir + "/l.json");
  fs::create_symlink(dir.sub("missing.json"), conf.ConfDir + "/a.json");
  EXPECT_TRUE(conf.getChecks(logger));
  ASSERT_EQ(conf.checks.size(), 1u);
  // The check keeps the path of the link, not that of the file it leads to.
  EXPECT_EQ(conf.checks[0]->configPath, conf.ConfDir + "/l.json");
  EXPECT_TRUE(warnings().empty());
}

// Each bad file fails at another stage: syntax.json while parsing, root.xml on its root element,
// invalid.json only in validation, because its name is empty. The debug lines checked at the end
// differ accordingly.
TEST_F(DiscoveryTest, BadFilesAreLoggedOneLinePerFile) {
  put("good1.json", goodJSON("g1"));
  put("good2.yaml", "Check Name: g2\nExecutable: /bin/sh\n");
  put("syntax.json", "{\"name\": ");
  put("root.xml", "<nocheck/>");
  put("invalid.json", R"({"name": "", "exe": "/bin/sh"})");

  EXPECT_TRUE(conf.getChecks(logger));
  EXPECT_EQ(names(), (std::vector<std::string>{"g1", "g2"}));
  auto w = warnings();
  ASSERT_EQ(w.size(), 3u);
  // Starts with a line break, and each error is added with one after it. A search for a line break
  // plus path plus colon therefore matches only at the start of an error, even for the first one.
  std::string body = "\n";
  for (size_t i = 0; i < w.size(); ++i) {
    // The number follows the order of logging, not a certain file: the first line must start
    // "Received 3 errors during parsing checks; 1 of 3: ". Which file it concerns is looked up in
    // the joined body instead.
    const std::string head =
        "daemon.Config.getChecks: Received 3 errors during parsing checks; " + std::to_string(i + 1) + " of 3: ";
    ASSERT_TRUE(w[i].starts_with(head)) << w[i];
    EXPECT_EQ(w[i].find('\n'), std::string::npos) << w[i];
    body += w[i].substr(head.size()) + "\n";
  }
  // Each error says which file to fix, at the start of its line.
  for (const char* f : {"syntax.json", "root.xml", "invalid.json"})
    EXPECT_NE(body.find("\n" + conf.ConfDir + "/" + f + ": "), std::string::npos) << body;
  EXPECT_NE(body.find("CheckConfig.Name: required, but not set"), std::string::npos);
  EXPECT_TRUE(cap->has(Severity::Debug, "daemon.Config.getChecks: Received error when JSON parsing check config '" +
                                            conf.ConfDir + "/syntax.json': "));
  EXPECT_TRUE(cap->has(Severity::Debug, "daemon.Config.getChecks: Received error when XML parsing check config '" +
                                            conf.ConfDir + "/root.xml': "));
  EXPECT_TRUE(cap->has(Severity::Debug, "daemon.Config.getChecks: Received error when setting up check config '" +
                                            conf.ConfDir + "/invalid.json': "));
}

// What a start logs: the check loads and runs as written, and one warning
// names the file and the argument.
TEST_F(DiscoveryTest, ArgumentsAPluginMisreadsAreLoggedInOneWarning) {
  // A short flag with a value and no separator given is handed over as the single argument "-p /",
  // which earns the warning. fine.yaml sets an empty separator explicitly and earns none.
  put("disk.json", R"({"name": "disk", "exe": "/bin/sh", "args": [{"type": "short", "flag": "p", "value": "/"}]})");
  put("fine.yaml",
      "Check Name: fine\nExecutable: /bin/sh\nArguments:\n  - {type: short, flag: p, value: /, sep: \"\"}\n");
  // A check load (ostrell -t) keeps the warning to print it.
  Config check = conf;
  // In this mode the warning stays in the Config's list and is not expected in the log. Its text
  // is used again below, so both modes have to word it alike.
  check.mode = LoadMode::Check;
  log::Logger quiet(false);
  EXPECT_TRUE(check.getChecks(quiet));
  ASSERT_EQ(check.warnings.size(), 1u);
  EXPECT_EQ(check.warnings[0].path, conf.ConfDir + "/disk.json");
  EXPECT_THAT(check.warnings[0].err.text(), ::testing::StartsWith("argument 1 (-p /) is one program argument"));

  EXPECT_TRUE(conf.getChecks(logger));
  EXPECT_EQ(names(), (std::vector<std::string>{"disk", "fine"}));
  EXPECT_TRUE(conf.problems.empty());
  EXPECT_THAT(
      warnings(),
      ::testing::ElementsAre("daemon.Config.getChecks: 1 check argument(s) a plugin likely misreads; the checks run as "
                             "written; 1 of 1: " +
                             conf.ConfDir + "/disk.json: " + check.warnings[0].err.text()));
  // A start has said it and keeps nothing of it for the agent's life.
  EXPECT_TRUE(conf.warnings.empty());
}

// A start says every key no field reads, and two checks of one name, each
// kind in one warning naming the files and places.
TEST_F(DiscoveryTest, UnknownKeysAndSharedNamesAreLoggedAtStart) {
  put("a.json", "{\"name\": \"disk\", \"exe\": \"/bin/sh\",\n \"dealy\": \"5m\"}");
  put("b.yaml", "Check Name: disk\nExecutable: /bin/sh\n");
  EXPECT_TRUE(conf.getChecks(logger));
  // Neither an unknown key nor a shared name keeps a check from loading.
  EXPECT_EQ(names(), (std::vector<std::string>{"disk", "disk"}));
  EXPECT_THAT(
      warnings(),
      ::testing::ElementsAre("daemon.Config.getChecks: 1 unknown key(s) in check definitions are ignored; 1 of 1: " +
                                 conf.ConfDir + "/a.json: line 2, column 2: unknown key 'dealy'; did you mean 'delay'?",
                             "daemon.Config.getChecks: 1 check(s) share a name with another; 1 of 1: " + conf.ConfDir +
                                 "/b.yaml: check name \"disk\" is also the name of " + conf.ConfDir +
                                 "/a.json; both run and report as one service"));
  EXPECT_TRUE(conf.warnings.empty());
}

// A document that is null as a whole defines no check. It is not treated like a definition that
// lacks its required name, which would be reported.
TEST_F(DiscoveryTest, NullDocumentsAddNothingAndReportNothing) {
  put("null.json", "null");
  put("null.yaml", "~\n");
  EXPECT_TRUE(conf.getChecks(logger));
  EXPECT_TRUE(conf.checks.empty());
  EXPECT_TRUE(warnings().empty());
}

TEST_F(DiscoveryTest, UnreadableFileIsReported) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  put("locked.json", goodJSON("locked"));
  // Mode 0 has no write bit for group or others, so the failure reported must be that of opening
  // the file, not the refusal of files others can change.
  ASSERT_EQ(::chmod((conf.ConfDir + "/locked.json").c_str(), 0), 0);
  EXPECT_TRUE(conf.getChecks(logger));
  auto w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].find("open " + conf.ConfDir + "/locked.json: permission denied"), std::string::npos);
}

// A bound Unix socket at `path`, closed (the file stays) when the object goes.
class SocketFile {
 public:
  explicit SocketFile(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    struct sockaddr_un sa {};
    sa.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds; the structure was zeroed above, so the
    // path stays terminated. A longer path would be cut without notice, which the test rules out
    // before it builds the object.
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    // A failed socket or bind is only recorded here; the test has to ask bound() before it relies
    // on the file.
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~SocketFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

TEST_F(DiscoveryTest, OnlyRegularFilesUpToOneMiBAreRead) {
  put("good.json", goodJSON("good"));
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here.
  ASSERT_EQ(::mkfifo((conf.ConfDir + "/pipe.json").c_str(), 0600), 0);
  // /dev/zero never reaches an end, so a reader without a check of the file type or a limit would
  // not finish.
  fs::create_symlink("/dev/zero", conf.ConfDir + "/zero.yaml");
  // "/sock.xml" has 9 characters and the terminator makes 10, so the whole path fits the socket
  // address.
  ASSERT_LT(conf.ConfDir.size() + 10, sizeof(sockaddr_un::sun_path));
  SocketFile sock(conf.ConfDir + "/sock.xml");
  ASSERT_TRUE(sock.bound());
  // Valid JSON, padded with white space past the limit.
  put("big.json", goodJSON("big") + std::string(2u << 20, ' '));
  // Exactly at the limit is still read.
  put("edge.json", goodJSON("edge") + std::string((1u << 20) - goodJSON("edge").size(), ' '));

  // The bound catches a load that is slow on one of the special files. A call that never returned
  // would hang the test here, not fail it.
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(conf.getChecks(logger));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(names(), (std::vector<std::string>{"edge", "good"}));
  auto w = warnings();
  ASSERT_EQ(w.size(), 4u);
  for (const auto& line : w)
    EXPECT_TRUE(line.starts_with("daemon.Config.getChecks: Received 4 errors during parsing checks; ")) << line;
  const std::string all = fmt::format("{}", fmt::join(w, "\n"));
  // The size given for big.json is worked out from its content: 33 characters of JSON plus 2 << 20
  // = 2097152 spaces make 2097185. edge.json is padded to exactly 1048576 bytes and is therefore
  // absent from this table.
  static const struct {
    const char* file;
    const char* reason;
  } cases[] = {
      {"pipe.json", ": is a named pipe (FIFO), not a regular file; only regular files are read"},
      {"zero.yaml", ": is a character device, not a regular file; only regular files are read"},
      {"sock.xml", ": is a socket, not a regular file; only regular files are read"},
      {"big.json", ": is 2097185 bytes, more than the 1048576 bytes (1 MiB) a configuration file may hold"},
  };
  for (const auto& c : cases)
    EXPECT_NE(all.find(conf.ConfDir + "/" + c.file + c.reason), std::string::npos) << c.file << "\n" << all;
}

// Definitions someone other than root or the agent's user could change are
// refused, each named with the reason; the same files made safe load.
TEST_F(DiscoveryTest, DefinitionsOthersCanChangeAreRefused) {
  static const struct {
    const char* file;
    mode_t mode;
    uid_t owner;  // 0: leave it as created
    const char* reason;
  } cases[] = {
      {"others.json", 0602, 0, "is writable by group or others (mode 0602)"},
      {"group.yaml", 0620, 0, "is writable by group or others (mode 0620)"},
      {"world.xml", 0666, 0, "is writable by group or others (mode 0666)"},
      {"nobody.json", 0600, 65534, "is owned by uid 65534, not by root or the agent's own user"},
  };
  // Decides whether the row with a foreign owner can run, so four files are refused for root and
  // three for other users.
  const bool root = ::geteuid() == 0;
  size_t refused = 0;
  for (const auto& c : cases) {
    if (c.owner && !root) continue;  // only root can give a file away
    std::string p = conf.ConfDir + "/" + c.file;
    // Each of its own name: two of one name would earn a warning of their own.
    const std::string name = fs::path(c.file).stem();
    if (fs::path(c.file).extension() == ".xml")
      put(c.file, "<check name=\"" + name + "\" exe=\"/bin/sh\"/>");
    else if (fs::path(c.file).extension() == ".yaml")
      put(c.file, "Check Name: " + name + "\nExecutable: /bin/sh\n");
    else
      put(c.file, goodJSON(name));
    // Set explicitly, because put creates with 0600. The nobody.json row keeps 0600, so that only
    // its owner can be the reason for the refusal.
    ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
    if (c.owner) {
      // A group of -1 leaves the group as it is.
      ASSERT_EQ(::chown(p.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    }
    ++refused;
  }
  put("safe.json", goodJSON("safe"));
  EXPECT_TRUE(conf.getChecks(logger));
  EXPECT_EQ(names(), std::vector<std::string>{"safe"});
  auto w = warnings();
  ASSERT_EQ(w.size(), refused);
  for (const auto& line : w)
    EXPECT_TRUE(line.starts_with(fmt::format("daemon.Config.getChecks: Received {} errors", refused))) << line;
  const std::string all = fmt::format("{}", fmt::join(w, "\n"));
  for (const auto& c : cases) {
    if (c.owner && !root) continue;
    EXPECT_NE(all.find(conf.ConfDir + "/" + c.file + ": " + c.reason), std::string::npos) << c.file << "\n" << all;
  }

  // Made safe, every one of them loads.
  for (const auto& c : cases) {
    std::string p = conf.ConfDir + "/" + c.file;
    // nobody.json was never written unless the test runs as root.
    if (!fs::exists(p)) continue;
    // 0644 lets others read but not write, and that is enough to load.
    ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
    if (c.owner) {
      ASSERT_EQ(::chown(p.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
    }
  }
  // Emptied so that the count below is of the second load alone: the files refused before plus
  // safe.json, five for root.
  conf.checks.clear();
  EXPECT_TRUE(conf.getChecks(logger));
  EXPECT_EQ(conf.checks.size(), refused + 1);
  EXPECT_EQ(warnings().size(), refused) << "no new warning";
}

TEST_F(DiscoveryTest, AFolderOthersCanWriteToHasEveryDefinitionRefused) {
  put("a.json", goodJSON("a"));
  put("b.yaml", "Check Name: b\nExecutable: /bin/sh\n");
  put("notes.txt", "not a definition");
  size_t seen = 0;
  // Covers group and others, group alone, and the sticky bit. With 01777 others could not delete
  // the files of another user, yet the folder is refused all the same.
  for (mode_t mode : {0777, 0770, 01777}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(conf.ConfDir.c_str(), mode), 0);
    EXPECT_TRUE(conf.getChecks(logger));
    EXPECT_TRUE(conf.checks.empty());
    auto w = warnings();
    // notes.txt has no definition suffix and adds no warning, so the total goes 2, 4, 6 and the
    // last two lines belong to the present mode.
    seen += 2;  // a line per file
    ASSERT_EQ(w.size(), seen);
    const std::string last = w[seen - 2] + "\n" + w[seen - 1];
    EXPECT_TRUE(w[seen - 2].starts_with("daemon.Config.getChecks: Received 2 errors")) << last;
    EXPECT_TRUE(w[seen - 1].starts_with("daemon.Config.getChecks: Received 2 errors")) << last;
    const std::string why = fmt::format(": check folder {} is writable by group or others (mode {:04o})", conf.ConfDir,
                                        static_cast<unsigned>(mode));
    for (const char* f : {"a.json", "b.yaml"})
      EXPECT_NE(last.find(conf.ConfDir + "/" + f + why), std::string::npos) << last;
  }
  // Only the folder's mode changes; the files are as before, which shows that the folder alone
  // caused the refusals.
  ASSERT_EQ(::chmod(conf.ConfDir.c_str(), 0755), 0);
  EXPECT_TRUE(conf.getChecks(logger));
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(warnings().size(), seen);
}

TEST_F(DiscoveryTest, ManyFilesSameNamesAllLoadAndShareTheAgentSettings) {
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) put(fmt::format("c{}.json", i), goodJSON("same"));
  EXPECT_TRUE(conf.getChecks(logger));
  ASSERT_EQ(conf.checks.size(), static_cast<size_t>(kFiles));
  for (const auto& c : conf.checks) {
    // Compares pointers: a check without server settings of its own shares the agent's object and
    // holds no copy.
    EXPECT_EQ(c->NscaConfig, conf.NscaConfig);
  }
  EXPECT_TRUE(cap->has(Severity::Debug, fmt::format("daemon.Config.getChecks: Checking/parsing up to {} filesystem "
                                                    "objects for check configs.",
                                                    kFiles)));
  // One list is kept for both ends of the search, as iterators of two separate lists could not be
  // compared.
  auto lines = cap->lines();
  auto closing = std::find_if(lines.begin(), lines.end(),
                              [](const auto& l) { return l.text == "daemon.Config.getChecks: Closing checkChan"; });
  ASSERT_NE(closing, lines.end());
  // Nothing of a file task is logged after the queues are closed.
  EXPECT_EQ(
      std::count_if(closing, lines.end(), [](const auto& l) { return l.text.find("Added") != std::string::npos; }), 0);
}

}  // namespace
}  // namespace ostrell::config
