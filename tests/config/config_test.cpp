// Loading the agent configuration: decoding over the built-in defaults,
// NewConfig's steps and log lines, and setup's order.

#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/duration.h"
#include "base/paths.h"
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

// The node name from uname, which the tests expect wherever an identifier is left out or empty.
// The struct is zeroed first, so a failed call gives an empty string and not garbage.
std::string hostname() {
  struct utsname u {};
  ::uname(&u);
  return u.nodename;
}

// Permission bits including setuid, setgid and sticky, without the file type. A path that cannot
// be examined gives 0, so a test expecting 0700 fails for a missing folder too.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class ConfigTest : public ::testing::Test {
 protected:
  // cap is a plain pointer to the target that records this logger's lines. The default initialiser
  // below runs before this body, so it does not undo the assignment.
  ConfigTest() : logger(true) { cap = ostrell::testing::captureLog(logger); }

  // Writes the agent file; no check directory unless the text names one.
  std::string writeConf(std::string_view text, std::string_view name = "ostrell.conf") {
    std::string p = dir.sub(name);
    // Mode 0600 keeps NewConfig's warning about a key every user can read out of the captured log;
    // tests that want another mode change it afterwards.
    EXPECT_TRUE(paths::writeFile(p, text, 0600));
    return p;
  }

  TempDir dir;
  log::Logger logger;
  log::CaptureTarget* cap = nullptr;
};

// The defaults, then one file over them, then the steps of setup that settle
// the identifiers; no discovery, so nothing outside the temp dir is touched.
struct Decoded {
  Config c;
  Result<> decoded;
  // Filled in only when decoding succeeded, so decoded has to be looked at first.
  Result<> validated;
};
Decoded decodeAndSettle(std::string_view text) {
  Decoded d;
  // The defaults go in first, and the second decode replaces just the keys its text names;
  // swapped, the defaults would win over the file.
  EXPECT_TRUE(decodeConfig(d.c, dfltConfBytes(), "defaults"));
  // The last argument is the name that error texts start with, which is why the tables below
  // expect "/etc/x.conf:line:column".
  d.decoded = decodeConfig(d.c, text, "/etc/x.conf");
  if (!d.decoded) return d;
  // The host identifier is settled before the authentication identifier, because the latter falls
  // back to the former; validation comes last and sees both.
  EXPECT_TRUE(d.c.setHostID(log::Logger::discard()));
  d.c.setAuthID(log::Logger::discard());
  d.validated = d.c.validate();
  return d;
}

// Checks the default text twice, as bytes and as decoded. The identifier line is a comment, so
// HostID stays absent, and the key is empty, so a configuration without a key of its own cannot
// pass validation.
TEST(DefaultText, HoldsTheDocumentedLines) {
  EXPECT_EQ(dfltConfBytes(), std::string("# NscaNgID = \"host.example.com\"\n"
                                         "ConfDir = \"/etc/ostrell/checks\"\n"
                                         "\n"
                                         "[NSCA]\n"
                                         "Server = \"") +
                                 kDefaultServer + "\"\nPort = 5668\n");
  Config c;
  ASSERT_TRUE(decodeConfig(c, dfltConfBytes(), "defaults"));
  EXPECT_FALSE(c.HostID);
  EXPECT_EQ(c.ConfDir, "/etc/ostrell/checks");
  ASSERT_TRUE(c.NscaConfig);
  EXPECT_EQ(c.NscaConfig->Server, kDefaultServer);
  EXPECT_EQ(c.NscaConfig->Port, 5668);
  EXPECT_FALSE(c.NscaConfig->AuthID);
  EXPECT_EQ(c.NscaConfig->PSK, "");
}

// The key is the one setting without a usable default: with it alone, the server, port and check
// folder come from the default text and both identifiers from the machine's name.
TEST(Decode, OnlyPskTakesTheRestFromDefaultsAndHostName) {
  auto d = decodeAndSettle("[NSCA]\nPSK = \"k1\"\n");
  ASSERT_TRUE(d.decoded);
  EXPECT_TRUE(d.validated) << d.validated.error().text();
  EXPECT_EQ(d.c.ConfDir, "/etc/ostrell/checks");
  EXPECT_EQ(d.c.NscaConfig->Server, kDefaultServer);
  EXPECT_EQ(d.c.NscaConfig->Port, 5668);
  EXPECT_EQ(d.c.NscaConfig->PSK, "k1");
  EXPECT_EQ(d.c.HostID, hostname());
  EXPECT_EQ(d.c.NscaConfig->AuthID, hostname());
}

// An empty identifier counts as none. AuthID takes the settled host identifier, so "h1.example"
// appears in both, unless the file gives its own, as "a1" does beside "h1".
TEST(Decode, Identifiers) {
  static const struct {
    const char* text;
    std::string host;
    std::string auth;
  } cases[] = {
      {"NscaNgID = \"\"\n[NSCA]\nPSK = \"k\"\n", hostname(), hostname()},
      {"NscaNgID = \"h1.example\"\n[NSCA]\nPSK = \"k\"\n", "h1.example", "h1.example"},
      {"NscaNgID = \"h1\"\n[NSCA]\nPSK = \"k\"\nAuthID = \"a1\"\n", "h1", "a1"},
      {"[NSCA]\nPSK = \"k\"\nAuthID = \"\"\n", hostname(), hostname()},
  };
  for (const auto& tc : cases) {
    auto d = decodeAndSettle(tc.text);
    ASSERT_TRUE(d.decoded) << tc.text;
    EXPECT_TRUE(d.validated) << tc.text;
    EXPECT_EQ(d.c.HostID, tc.host) << tc.text;
    EXPECT_EQ(d.c.NscaConfig->AuthID, tc.auth) << tc.text;
  }
}

// Left out, Splay is off and MaxConcurrent is 256. The third row writes both keys in lower case,
// and they are still found.
TEST(Decode, SplayAndMaxConcurrent) {
  static const struct {
    const char* text;
    bool splay;
    int64_t maxConcurrent;
  } cases[] = {
      {"[NSCA]\nPSK = \"k\"\n", false, 256},
      {"Splay = true\n[NSCA]\nPSK = \"k\"\n", true, 256},
      {"splay = false\nmaxconcurrent = 1\n[NSCA]\nPSK = \"k\"\n", false, 1},
      {"Splay = true\nMaxConcurrent = 10000\n[NSCA]\nPSK = \"k\"\n", true, 10000},
  };
  for (const auto& tc : cases) {
    auto d = decodeAndSettle(tc.text);
    ASSERT_TRUE(d.decoded) << tc.text;
    EXPECT_TRUE(d.validated) << tc.text;
    EXPECT_EQ(d.c.Splay, tc.splay) << tc.text;
    EXPECT_EQ(d.c.MaxConcurrent, tc.maxConcurrent) << tc.text;
  }
}

// The first text has lower-case names throughout, with an unknown key at the top, an unknown table
// and an unknown key inside [nsca]; it decodes and validates all the same.
TEST(Decode, KeysMatchExactlyFirstThenWithoutCaseAndUnknownOnesAreIgnored) {
  auto d = decodeAndSettle(
      "confdir = \"/srv/checks\"\nColour = \"blue\"\n[Other]\nx = 1\n"
      "[nsca]\npsk = \"lower\"\nserver = \"[::1]\"\nport = 1234\nExtra = true\n");
  ASSERT_TRUE(d.decoded) << d.decoded.error().text();
  EXPECT_TRUE(d.validated);
  EXPECT_EQ(d.c.ConfDir, "/srv/checks");
  EXPECT_EQ(d.c.NscaConfig->PSK, "lower");
  EXPECT_EQ(d.c.NscaConfig->Server, "[::1]");
  EXPECT_EQ(d.c.NscaConfig->Port, 1234);

  // Both spellings occur in one table, the inexact one first. The exact spelling wins, so its
  // position does not decide.
  auto both = decodeAndSettle("[NSCA]\npsk = \"lower\"\nPSK = \"exact\"\n");
  ASSERT_TRUE(both.decoded);
  EXPECT_EQ(both.c.NscaConfig->PSK, "exact");
}

// The position is that of the value, not the key: in "Port = 70000" on the third line the value
// starts at column 8, hence 3:8. These faults already stop decoding, before validation could add
// anything.
TEST(Decode, BadValuesNameFileLineColumnAndKey) {
  static const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"[NSCA]\nPSK = \"k\"\nPort = 70000\n", "/etc/x.conf:3:8: NSCA.Port: 70000 is out of range 0 to 65535"},
      {"[NSCA]\nPort = -1\n", "/etc/x.conf:2:8: NSCA.Port: -1 is out of range 0 to 65535"},
      {"[NSCA]\nPort = \"5668\"\n", "/etc/x.conf:2:8: NSCA.Port: expected an integer, got a string"},
      {"ConfDir = 5\n", "/etc/x.conf:1:11: ConfDir: expected a string, got an integer"},
      {"NSCA = \"x\"\n", "/etc/x.conf:1:8: NSCA: expected a table, got a string"},
      {"[NSCA]\nPSK = [1]\n", "/etc/x.conf:2:7: NSCA.PSK: expected a string, got an array"},
      {"Splay = 1\n", "/etc/x.conf:1:9: Splay: expected a boolean, got an integer"},
      {"NscaNgID = \"web;01\"\n",
       "/etc/x.conf:1:12: NscaNgID: \"web;01\" holds ';', which ends a field of the core's command; correct the host "
       "identifier"},
      {"NscaNgID = \"web\\n01\"\n",
       "/etc/x.conf:1:12: NscaNgID: \"web\\n01\" holds a control character; the core's command must be one line; "
       "correct the host identifier"},
      {"MaxConcurrent = 0\n", "/etc/x.conf:1:17: MaxConcurrent: 0 is less than 1"},
      {"MaxConcurrent = -5\n", "/etc/x.conf:1:17: MaxConcurrent: -5 is less than 1"},
      {"MaxConcurrent = \"9\"\n", "/etc/x.conf:1:17: MaxConcurrent: expected an integer, got a string"},
  };
  for (const auto& tc : cases) {
    auto d = decodeAndSettle(tc.text);
    ASSERT_FALSE(d.decoded) << tc.text;
    EXPECT_EQ(d.decoded.error().text(), tc.want);
  }
  auto syntax = decodeAndSettle("[NSCA\n");
  ASSERT_FALSE(syntax.decoded);
  // Only the file and line are held fixed here, as the rest of a syntax error comes from the TOML
  // parser.
  EXPECT_TRUE(syntax.decoded.error().text().starts_with("/etc/x.conf:1:")) << syntax.decoded.error().text();
}

TEST(Decode, SpoolTable) {
  constexpr uint64_t MiB = uint64_t{1} << 20;
  // One hour in nanoseconds, the unit MaxAge is kept in; 90 minutes is therefore 90 * hour / 60.
  constexpr int64_t hour = int64_t{3600} * 1'000'000'000;
  // Without the table there is no spool; an empty table turns it on with 64 MiB and 24 hours. KB
  // counts in thousands, so "500KB" is 500000, while GiB counts in powers of two, so "2GiB" is
  // 2048 MiB. A directory loses its doubled and trailing slashes.
  static const struct {
    const char* text;
    bool present;
    std::string dir;
    uint64_t maxSize;
    int64_t maxAge;
  } cases[] = {
      {"", false, "", 0, 0},
      {"[Spool]\n", true, "", 64 * MiB, 24 * hour},
      {"[Spool]\nDir = \"/var/lib/ostrell//spool/\"\n", true, "/var/lib/ostrell/spool", 64 * MiB, 24 * hour},
      {"[spool]\ndir = \"/s\"\nmaxsize = \"500KB\"\nmaxage = \"90m\"\n", true, "/s", 500000, 90 * hour / 60},
      {"[Spool]\nMaxSize = \"2GiB\"\nMaxAge = \"1h30m\"\n", true, "", 2048 * MiB, 90 * hour / 60},
      {"[Spool]\nMaxSize = 4096\n", true, "", 4096, 24 * hour},
      {"[Spool]\nDir = \"\"\n", true, "", 64 * MiB, 24 * hour},
  };
  for (const auto& tc : cases) {
    // The key's table goes first so that the settings validate; the row's text then follows as a
    // table of its own.
    auto d = decodeAndSettle(std::string("[NSCA]\nPSK = \"k\"\n") + tc.text);
    ASSERT_TRUE(d.decoded) << tc.text << d.decoded.error().text();
    EXPECT_TRUE(d.validated) << tc.text;
    ASSERT_EQ(d.c.Spool.has_value(), tc.present) << tc.text;
    // The fields below read through the optional, which is empty in this row.
    if (!tc.present) continue;
    EXPECT_EQ(d.c.Spool->Dir, tc.dir) << tc.text;
    EXPECT_EQ(d.c.Spool->MaxSize, tc.maxSize) << tc.text;
    EXPECT_EQ(d.c.Spool->MaxAge, tc.maxAge) << tc.text;
  }
}

// `ReplayRate`: results per second a destination's backlog is replayed at;
// absent or zero: as fast as the server takes them.
TEST(Decode, SpoolReplayRate) {
  // A null expectation marks a row that decodes. The refused rates include nan, which a plain
  // "less than 0" comparison would let through because every ordered comparison with it is false.
  static const struct {
    const char* text;
    double rate;       // when it decodes
    const char* want;  // else the error
  } cases[] = {
      {"[Spool]\n", 0, nullptr},
      {"[Spool]\nReplayRate = 50\n", 50, nullptr},
      {"[Spool]\nreplayrate = 12.5\n", 12.5, nullptr},
      {"[Spool]\nReplayRate = 0\n", 0, nullptr},
      {"[Spool]\nReplayRate = -1\n", 0,
       "/etc/x.conf:4:14: Spool.ReplayRate: must be 0 or more results per second, got -1"},
      {"[Spool]\nReplayRate = nan\n", 0,
       "/etc/x.conf:4:14: Spool.ReplayRate: must be 0 or more results per second, got nan"},
      {"[Spool]\nReplayRate = \"50/s\"\n", 0,
       "/etc/x.conf:4:14: Spool.ReplayRate: must be a number of results per second"},
  };
  for (const auto& tc : cases) {
    auto d = decodeAndSettle(std::string("[NSCA]\nPSK = \"k\"\n") + tc.text);
    if (tc.want) {
      ASSERT_FALSE(d.decoded) << tc.text;
      EXPECT_EQ(d.decoded.error().text(), std::string(tc.want)) << tc.text;
      continue;
    }
    ASSERT_TRUE(d.decoded) << tc.text << d.decoded.error().text();
    ASSERT_TRUE(d.c.Spool) << tc.text;
    EXPECT_EQ(d.c.Spool->ReplayRate, tc.rate) << tc.text;
  }
}

// `Replay` and `ReplayAllWithin`: the whole backlog (default) or only the
// newest result of each check of what is older than the bound.
TEST(Decode, SpoolReplayMode) {
  constexpr int64_t minute = int64_t{60} * 1'000'000'000;
  // Left out, the bound is ten minutes, and it is set even when the whole backlog is replayed. In
  // rows that expect an error the two middle values are not read.
  static const struct {
    const char* text;
    bool newest;
    int64_t within;
    const char* want;  // the error, if any
  } cases[] = {
      {"[Spool]\n", false, 10 * minute, nullptr},
      {"[Spool]\nReplay = \"all\"\n", false, 10 * minute, nullptr},
      {"[Spool]\nReplay = \"newest\"\n", true, 10 * minute, nullptr},
      {"[Spool]\nReplay = \"newest\"\nReplayAllWithin = \"2m\"\n", true, 2 * minute, nullptr},
      {"[Spool]\nReplay = \"latest\"\n", false, 0,
       "/etc/x.conf:4:10: Spool.Replay: must be \"all\" or \"newest\", got \"latest\""},
      {"[Spool]\nReplayAllWithin = \"500ms\"\n", false, 0,
       "/etc/x.conf:4:19: Spool.ReplayAllWithin: must be at least 1s, got 500ms"},
  };
  for (const auto& tc : cases) {
    auto d = decodeAndSettle(std::string("[NSCA]\nPSK = \"k\"\n") + tc.text);
    if (tc.want) {
      ASSERT_FALSE(d.decoded) << tc.text;
      EXPECT_EQ(d.decoded.error().text(), std::string(tc.want)) << tc.text;
      continue;
    }
    ASSERT_TRUE(d.decoded) << tc.text << d.decoded.error().text();
    ASSERT_TRUE(d.c.Spool) << tc.text;
    EXPECT_EQ(d.c.Spool->ReplayNewest, tc.newest) << tc.text;
    EXPECT_EQ(d.c.Spool->ReplayAllWithin, tc.within) << tc.text;
  }
}

// These texts stand alone, without the key's table in front, so positions count from the row's own
// first line; the missing key does not show because decoding fails before validation.
TEST(Decode, BadSpoolValues) {
  // The spool folder has to be absolute as written: "~/spool" is refused and not expanded. A size
  // may be a string with a unit or a bare integer, but an age has to be a string, and "24" lacks
  // its unit.
  static const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"[Spool]\nDir = \"spool\"\n", "/etc/x.conf:2:7: Spool.Dir: must be an absolute path, got \"spool\""},
      {"[Spool]\nDir = \"~/spool\"\n", "/etc/x.conf:2:7: Spool.Dir: must be an absolute path, got \"~/spool\""},
      {"[Spool]\nMaxSize = \"64 furlongs\"\n",
       "/etc/x.conf:2:11: Spool.MaxSize: size: unknown unit \"furlongs\" in \"64 furlongs\""},
      {"[Spool]\nMaxSize = \"MiB\"\n", "/etc/x.conf:2:11: Spool.MaxSize: size: missing number in \"MiB\""},
      {"[Spool]\nMaxSize = 0\n", "/etc/x.conf:2:11: Spool.MaxSize: must be positive, got 0"},
      {"[Spool]\nMaxSize = -5\n", "/etc/x.conf:2:11: Spool.MaxSize: must be positive, got -5"},
      {"[Spool]\nMaxAge = \"24\"\n", "/etc/x.conf:2:10: Spool.MaxAge: time: missing unit in duration \"24\""},
      {"[Spool]\nMaxAge = \"500ms\"\n", "/etc/x.conf:2:10: Spool.MaxAge: must be at least 1s, got 500ms"},
      {"[Spool]\nMaxAge = 3600\n", "/etc/x.conf:2:10: Spool.MaxAge: expected a string, got an integer"},
      {"Spool = 1\n", "/etc/x.conf:1:9: Spool: expected a table, got an integer"},
  };
  for (const auto& tc : cases) {
    auto d = decodeAndSettle(tc.text);
    ASSERT_FALSE(d.decoded) << tc.text;
    EXPECT_EQ(d.decoded.error().text(), tc.want);
  }
}

// How results travel: KeepAlive, Sessions and a list of servers. Without
// them, a session per result to one server, as always.
TEST(Decode, DeliverySettingsAndAServerList) {
  // Sets only one server and the key, so the delivery settings compare equal to a default-built
  // DeliveryConfig, where a KeepAlive of 0 leaves sessions unkept.
  auto dflt = decodeAndSettle("[NSCA]\nPSK = \"k\"\nServer = \"mon\"\n");
  ASSERT_TRUE(dflt.decoded);
  EXPECT_EQ(dflt.c.Delivery, config::DeliveryConfig{});
  EXPECT_EQ(dflt.c.Delivery.KeepAlive, 0);
  EXPECT_EQ(dflt.c.NscaConfig->serverList(), "mon");

  auto set = decodeAndSettle(
      "[NSCA]\nPSK = \"k\"\nServer = [\"mon1\", \"10.0.0.2\", \"mon3\"]\nKeepAlive = \"10s\"\nSessions = 2\n");
  ASSERT_TRUE(set.decoded) << set.decoded.error().text();
  EXPECT_EQ(set.c.Delivery.KeepAlive, 10'000'000'000);
  EXPECT_EQ(set.c.Delivery.Sessions, 2);
  // The first name of the list becomes Server and the others go to Failover in their order;
  // serverList() joins them again with commas.
  EXPECT_EQ(set.c.NscaConfig->Server, "mon1");
  EXPECT_EQ(set.c.NscaConfig->Failover, (std::vector<std::string>{"10.0.0.2", "mon3"}));
  EXPECT_EQ(set.c.NscaConfig->serverList(), "mon1,10.0.0.2,mon3");

  // A later file's single name replaces the whole list.
  Config c;
  ASSERT_TRUE(decodeConfig(c, "[NSCA]\nServer = [\"a\", \"b\"]\n", "/etc/x.conf"));
  // Decoded into the same Config, so Failover has to be emptied along with the change of Server;
  // otherwise "b" would remain after "c".
  ASSERT_TRUE(decodeConfig(c, "[NSCA]\nServer = \"c\"\n", "/etc/y.conf"));
  EXPECT_EQ(c.NscaConfig->serverList(), "c");

  // Elements are counted from one: Server[2] is the second name. "b,c" is refused as a single
  // name; in the comma-joined list it would read as two servers. Sessions has to lie between 1 and
  // 64.
  static const struct {
    const char* text;
    const char* want;
  } bad[] = {
      {"[NSCA]\nServer = []\n", "/etc/x.conf:2:10: NSCA.Server: an empty list names no server"},
      {"[NSCA]\nServer = [\"a\", 5]\n", "/etc/x.conf:2:16: NSCA.Server[2]: expected a string, got an integer"},
      {"[NSCA]\nServer = [\"a\", \"b,c\"]\n", "/etc/x.conf:2:16: NSCA.Server[2]: not a host name or address: \"b,c\""},
      {"[NSCA]\nServer = [\"\"]\n", "/etc/x.conf:2:11: NSCA.Server[1]: not a host name or address: \"\""},
      {"[NSCA]\nServer = 5\n", "/etc/x.conf:2:10: NSCA.Server: expected a string, got an integer"},
      {"[NSCA]\nKeepAlive = \"soon\"\n", "/etc/x.conf:2:13: NSCA.KeepAlive: time: invalid duration \"soon\""},
      {"[NSCA]\nKeepAlive = \"-5s\"\n", "/etc/x.conf:2:13: NSCA.KeepAlive: must not be negative, got -5s"},
      {"[NSCA]\nKeepAlive = 10\n", "/etc/x.conf:2:13: NSCA.KeepAlive: expected a string, got an integer"},
      {"[NSCA]\nSessions = 0\n", "/etc/x.conf:2:12: NSCA.Sessions: 0 is out of range 1 to 64"},
      {"[NSCA]\nSessions = 65\n", "/etc/x.conf:2:12: NSCA.Sessions: 65 is out of range 1 to 64"},
  };
  for (const auto& tc : bad) {
    auto d = decodeAndSettle(tc.text);
    ASSERT_FALSE(d.decoded) << tc.text;
    EXPECT_EQ(d.decoded.error().text(), tc.want) << tc.text;
  }
}

// The control socket and the health result: defaults, what a file sets,
// and what it may not.
TEST(Decode, ControlSocketAndHealth) {
  // With nothing set, the health result has no service name and an interval of one minute, and the
  // control socket has its default path.
  auto dflt = decodeAndSettle("[NSCA]\nPSK = \"k\"\n");
  ASSERT_TRUE(dflt.decoded);
  EXPECT_EQ(dflt.c.ControlSocket, "/run/ostrell/control.sock");
  EXPECT_EQ(dflt.c.Health.Service, "");
  EXPECT_EQ(dflt.c.Health.Interval.ns, 60'000'000'000);

  auto set = decodeAndSettle(
      "ControlSocket = \"/run//ostrell2/ctl.sock\"\n[NSCA]\nPSK = \"k\"\n[Health]\nService = \"ostrell "
      "agent\"\nInterval = \"5m\"\n");
  ASSERT_TRUE(set.decoded) << set.decoded.error().text();
  // The doubled slash is reduced when the path is decoded.
  EXPECT_EQ(set.c.ControlSocket, "/run/ostrell2/ctl.sock");
  EXPECT_EQ(set.c.Health.Service, "ostrell agent");
  EXPECT_EQ(set.c.Health.Interval.ns, 300'000'000'000);
  // An empty path is accepted and kept, not replaced by the default, although other paths that are
  // not absolute are refused.
  auto off = decodeAndSettle("ControlSocket = \"\"\n[NSCA]\nPSK = \"k\"\n");
  ASSERT_TRUE(off.decoded);
  EXPECT_EQ(off.c.ControlSocket, "");

  static const struct {
    const char* text;
    const char* want;
  } bad[] = {
      {"ControlSocket = \"ctl.sock\"\n", "/etc/x.conf:1:17: ControlSocket: must be an absolute path, got \"ctl.sock\""},
      {"ControlSocket = 1\n", "/etc/x.conf:1:17: ControlSocket: expected a string, got an integer"},
      {"[Health]\nInterval = \"500ms\"\n", "/etc/x.conf:2:12: Health.Interval: must be at least 1s, got 500ms"},
      {"[Health]\nInterval = \"1x\"\n",
       "/etc/x.conf:2:12: Health.Interval: time: unknown unit \"x\" in duration \"1x\""},
      {"[Health]\nService = true\n", "/etc/x.conf:2:11: Health.Service: expected a string, got a boolean"},
      {"Health = \"yes\"\n", "/etc/x.conf:1:10: Health: expected a table, got a string"},
  };
  for (const auto& tc : bad) {
    auto d = decodeAndSettle(tc.text);
    ASSERT_FALSE(d.decoded) << tc.text;
    EXPECT_EQ(d.decoded.error().text(), tc.want);
  }
}

// Sizes and durations at and around the 64-bit limit: what fits is taken
// as written, what does not is refused at its place, never wrapped.
TEST(Decode, SizesAndDurationsAtTheSixtyFourBitEdge) {
  // "9223372036854775808" is 2^63 and so is "8589934592GiB" (2^33 times 2^30); both are taken, one
  // more is not. Unquoted, the limit is 2^63 - 1, and the TOML parser itself refuses more. Wrapped
  // at 64 bits, "18446744073709552616" would look like 1000, and the duration with two halves of
  // 2^64 ns like 5s. CheckTimeout stops at 876000h, which is 100 years of 365 days, and one
  // nanosecond more is refused.
  static const struct {
    const char* text;
    const char* want;  // the error, or "ok: " and the values taken
  } cases[] = {
      {"[Spool]\nMaxSize = \"9223372036854775808\"\n", "ok: MaxSize=9223372036854775808"},
      {"[Spool]\nMaxSize = \"8589934592GiB\"\n", "ok: MaxSize=9223372036854775808"},
      {"[Spool]\nMaxSize = 9223372036854775807\n", "ok: MaxSize=9223372036854775807"},
      {"[Spool]\nMaxSize = 9223372036854775808\n",
       "/etc/x.conf:2:30: Error while parsing decimal integer: '9223372036854775808' is not representable in 64 bits"},
      {"[NSCA]\nMaxCommandSize = 9223372036854775807\n", "ok: MaxCommandSize=9223372036854775807"},
      {"[NSCA]\nMaxCommandSize = 9223372036854775808\n",
       "/etc/x.conf:2:37: Error while parsing decimal integer: '9223372036854775808' is not representable in 64 bits"},
      {"[Spool]\nMaxSize = \"9223372036854775809\"\n",
       "/etc/x.conf:2:11: Spool.MaxSize: size: number out of range in \"9223372036854775809\""},
      {"[Spool]\nMaxSize = \"8589934593GiB\"\n",
       "/etc/x.conf:2:11: Spool.MaxSize: size: number out of range in \"8589934593GiB\""},
      {"[Spool]\nMaxSize = \"18446744073709552616\"\n",
       "/etc/x.conf:2:11: Spool.MaxSize: size: number out of range in \"18446744073709552616\""},
      {"[Spool]\nMaxSize = \"18446744073709551617B\"\n",
       "/etc/x.conf:2:11: Spool.MaxSize: size: number out of range in \"18446744073709551617B\""},
      {"[Spool]\nMaxAge = \"2562047h47m16.854775807s\"\n", "ok: MaxAge=2562047h47m16.854775807s"},
      {"[Spool]\nMaxAge = \"2562047h47m16.854775808s\"\n",
       "/etc/x.conf:2:10: Spool.MaxAge: time: invalid duration \"2562047h47m16.854775808s\""},
      {"[Spool]\nMaxAge = \"9223372036854775808ns9223372036854775808ns5s\"\n",
       "/etc/x.conf:2:10: Spool.MaxAge: time: invalid duration \"9223372036854775808ns9223372036854775808ns5s\""},
      {"CheckTimeout = \"876000h\"\n", "ok: CheckTimeout=876000h0m0s"},
      {"CheckTimeout = \"876000h0m0.000000001s\"\n",
       "/etc/x.conf:1:16: CheckTimeout: duration \"876000h0m0.000000001s\" is longer than 876000h0m0s (100 years), "
       "the longest a check may wait"},
      {"CheckTimeout = \"2562047h47m16.854775807s\"\n",
       "/etc/x.conf:1:16: CheckTimeout: duration \"2562047h47m16.854775807s\" is longer than 876000h0m0s (100 "
       "years), the longest a check may wait"},
      {"CheckTimeout = \"2562047h47m16.854775808s\"\n",
       "/etc/x.conf:1:16: CheckTimeout: time: invalid duration \"2562047h47m16.854775808s\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    // Some of these texts have no key and so would not validate; only the decoding result is
    // looked at.
    auto d = decodeAndSettle(tc.text);
    // The error or the values taken end up in one string, so a row is settled by a single
    // comparison.
    std::string got;
    if (!d.decoded) {
      got = d.decoded.error().text();
    } else {
      got = "ok:";
      // A [Spool] table that sets only MaxAge still has a default MaxSize, so a value is printed
      // only when the row's text names it.
      if (d.c.Spool && std::string_view(tc.text).find("MaxSize") != std::string_view::npos)
        got += " MaxSize=" + std::to_string(d.c.Spool->MaxSize);
      if (d.c.Spool && std::string_view(tc.text).find("MaxAge") != std::string_view::npos)
        got += " MaxAge=" + formatDuration(d.c.Spool->MaxAge);
      if (d.c.NscaConfig && d.c.NscaConfig->MaxCommandSize)
        got += " MaxCommandSize=" + std::to_string(*d.c.NscaConfig->MaxCommandSize);
      // No look at the text is needed here, because CheckTimeout stays absent unless it is set.
      if (d.c.CheckTimeout) got += " CheckTimeout=" + formatDuration(d.c.CheckTimeout->ns);
    }
    EXPECT_EQ(got, tc.want);
  }
}

TEST(Decode, RunLimitsAndServerSettings) {
  // Unset limits stay absent and are not filled with a number, so a check can later tell "not set"
  // from a value; maxCommandSize() supplies 16384 at the point of use.
  auto none = decodeAndSettle("[NSCA]\nPSK = \"k\"\n");
  ASSERT_TRUE(none.decoded);
  EXPECT_FALSE(none.c.CheckTimeout);
  EXPECT_FALSE(none.c.NscaConfig->MaxCommandSize);
  EXPECT_EQ(none.c.NscaConfig->maxCommandSize(), 16384);
  EXPECT_FALSE(none.c.NscaConfig->HostUnreachableAsDown);
  EXPECT_FALSE(none.c.NscaConfig->PSKOnly);

  auto set = decodeAndSettle(
      "CheckTimeout = \"1m30s\"\n[NSCA]\nPSK = \"k\"\nMaxCommandSize = 65536\nHostUnreachableAsDown = true\n"
      "PSKOnly = true\n");
  ASSERT_TRUE(set.decoded) << set.decoded.error().text();
  EXPECT_TRUE(set.validated);
  ASSERT_TRUE(set.c.CheckTimeout);
  EXPECT_EQ(set.c.CheckTimeout->ns, 90'000'000'000);
  EXPECT_EQ(set.c.NscaConfig->maxCommandSize(), 65536);
  EXPECT_TRUE(set.c.NscaConfig->HostUnreachableAsDown);
  EXPECT_TRUE(set.c.NscaConfig->PSKOnly);

  // Each row fails at exactly one of two stages, and the other text is null. A wrong type or
  // malformed duration fails in decoding, with a position; a well-formed value that is zero or
  // negative fails in validation, without one. "-1m" is shown in its full form, "-1m0s".
  static const struct {
    const char* text;
    const char* decodeErr;  // or
    const char* validateErr;
  } bad[] = {
      {"CheckTimeout = 30\n", "/etc/x.conf:1:16: CheckTimeout: expected a string, got an integer", nullptr},
      {"CheckTimeout = \"30\"\n", "/etc/x.conf:1:16: CheckTimeout: time: missing unit in duration \"30\"", nullptr},
      {"[NSCA]\nMaxCommandSize = \"16k\"\n", "/etc/x.conf:2:18: NSCA.MaxCommandSize: expected an integer, got a string",
       nullptr},
      {"[NSCA]\nHostUnreachableAsDown = 1\n",
       "/etc/x.conf:2:25: NSCA.HostUnreachableAsDown: expected a boolean, got an integer", nullptr},
      {"CheckTimeout = \"0s\"\n[NSCA]\nPSK = \"k\"\n", nullptr,
       "CheckTimeout \"0s\" is not positive; write a limit such as \"30s\""},
      {"CheckTimeout = \"-1m\"\n[NSCA]\nPSK = \"k\"\n", nullptr,
       "CheckTimeout \"-1m0s\" is not positive; write a limit such as \"30s\""},
      {"[NSCA]\nPSK = \"k\"\nMaxCommandSize = 0\n", nullptr,
       "Config.NscaConfig.MaxCommandSize: must be greater than 0"},
  };
  for (const auto& tc : bad) {
    SCOPED_TRACE(tc.text);
    auto d = decodeAndSettle(tc.text);
    if (tc.decodeErr) {
      ASSERT_FALSE(d.decoded);
      EXPECT_EQ(d.decoded.error().text(), tc.decodeErr);
    } else {
      // The value has to get through decoding for the validation error below to mean anything.
      ASSERT_TRUE(d.decoded) << d.decoded.error().text();
      ASSERT_FALSE(d.validated);
      EXPECT_EQ(d.validated.error().text(), tc.validateErr);
    }
  }
}

// Port 0 lies within the range decoding allows, but validation reads it as not set. In the second
// text the empty Server overrides the default one and no key is given, so both lines appear in one
// report, Server first.
TEST(Decode, ValidationReportsEveryFailedRule) {
  auto port0 = decodeAndSettle("[NSCA]\nPSK = \"k\"\nPort = 0\n");
  ASSERT_FALSE(port0.validated);
  EXPECT_EQ(port0.validated.error().text(), "Config.NscaConfig.Port: required, but not set");

  auto two = decodeAndSettle("[NSCA]\nServer = \"\"\n");
  ASSERT_FALSE(two.validated);
  EXPECT_EQ(two.validated.error().text(),
            "Config.NscaConfig.Server: required, but not set\n"
            "Config.NscaConfig.PSK: required, but not set");
}

TEST_F(ConfigTest, ValidFileWithoutConfDirLoadsWithEveryStepLogged) {
  // An empty ConfDir overrides the default folder, so the load ends without looking for checks
  // outside the temp dir.
  std::string p = writeConf("ConfDir = \"\"\nNscaNgID = \"agent1\"\n[NSCA]\nPSK = \"k\"\nAuthID = \"id9\"\n");
  auto c = NewConfig(p, true, logger);
  ASSERT_TRUE(c) << c.error().text();
  Config& cfg = **c;
  EXPECT_EQ(cfg.confPath, p);
  EXPECT_TRUE(cfg.keylog);
  EXPECT_EQ(cfg.HostID, "agent1");
  EXPECT_EQ(cfg.NscaConfig->AuthID, "id9");
  EXPECT_TRUE(cfg.checks.empty());

  // The complete log of a successful load, in order. Both identifiers are given in the file, so
  // the two steps that settle them report that they are skipped.
  std::vector<std::string> want = {
      "daemon.NewConfig: Attempting to use confPath: " + p,
      "daemon.NewConfig: Resolved confPath to '" + p + "'",
      "conf.NewConfig: confPath exists",
      fmt::format("conf.NewConfig: Conf '{}' is {} bytes.", p, fs::file_size(p)),
      "daemon.NewConfig: Config parsed.",
      "conf.Config.Setup: Set up signal traps/handlers.",
      "daemon.Config.setHostID: Host ID already set; skipping.",
      "daemon.Config.setAuthID: Authentication ID already set; skipping.",
      "daemon.Config.getChecks: No check config directory specified; returning early.",
  };
  auto lines = cap->lines();
  // Fatal, since the loop below indexes the captured lines by the expected count.
  ASSERT_EQ(lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(lines[i].sev, Severity::Debug);
    EXPECT_EQ(lines[i].text, want[i]);
  }
}

// The folder "etc" does not exist either, so NewConfig has to make it. The default text it writes
// holds no key, which is why the load still ends in a validation error.
TEST_F(ConfigTest, MissingFileWritesExamplesOnceAndFailsOnTheMissingKey) {
  std::string p = dir.sub("etc/ostrell.conf");
  auto first = NewConfig(p, false, logger);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "Config.NscaConfig.PSK: required, but not set");
  EXPECT_TRUE(
      cap->has(Severity::Error, "conf.Config.Setup: Failed to validate Config: Config.NscaConfig.PSK: required"));
  EXPECT_TRUE(cap->has(Severity::Debug,
                       "daemon.NewConfig: Received error when setting up config: Config.NscaConfig.PSK: required"));
  // Has to be asked before the second load: the captured log keeps growing, and that load does
  // write this line.
  EXPECT_FALSE(cap->has(Severity::Debug, "conf.NewConfig: confPath exists"));
  EXPECT_EQ(paths::readFile(p).value(), dfltConfBytes());
  std::string example = dir.sub("etc/example/checks/checkconfig.json");
  ASSERT_TRUE(fs::exists(example));

  // The second start reads what was written and leaves the examples alone.
  ASSERT_TRUE(paths::writeFile(example, "edited", 0600));
  // The file now exists, so nothing is written again and the edited example survives; the result
  // is the same missing key.
  auto second = NewConfig(p, false, logger);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), first.error().text());
  EXPECT_TRUE(cap->has(Severity::Debug, "conf.NewConfig: confPath exists"));
  EXPECT_EQ(paths::readFile(example).value(), "edited");
}

TEST_F(ConfigTest, WriterFailureIsLoggedAndLoadingGoesOn) {
  // A dangling link as the parent: the file is absent, its folder cannot be made.
  std::string link = dir.sub("etc");
  // The link points to "gone/x" and neither part exists. Making the parent folder therefore fails,
  // and the last check shows that nothing was created through the link.
  ASSERT_EQ(::symlink(dir.sub("gone/x").c_str(), link.c_str()), 0);
  auto c = NewConfig(link + "/ostrell.conf", false, logger);
  ASSERT_FALSE(c);
  EXPECT_TRUE(cap->has(Severity::Error,
                       "daemon.NewConfig: Received error when writing default/example configs: mkdir " + link + ": "));
  // The failed write does not end the load: it goes on with the defaults and stops only at the
  // missing key.
  EXPECT_TRUE(c.error().text().find("Config.NscaConfig.PSK") != std::string::npos);
  EXPECT_FALSE(fs::exists(dir.sub("gone")));
}

// An empty file counts as present. It leaves the defaults as they are, and unlike a missing file
// it does not cause the examples to be written.
TEST_F(ConfigTest, EmptyFileUsesDefaultsAndLeavesConfPathUnset) {
  std::string p = writeConf("");
  auto c = NewConfig(p, false, logger);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().text().find("Config.NscaConfig.PSK: required, but not set") != std::string::npos);
  EXPECT_TRUE(cap->has(Severity::Debug, "conf.NewConfig: Conf '" + p + "' is 0 bytes."));
  EXPECT_FALSE(fs::exists(dir.sub("example")));
}

TEST_F(ConfigTest, DecodingErrorIsLoggedAndReturned) {
  std::string p = writeConf("ConfDir = \"\"\n[NSCA]\nPSK = \"k\"\nPort = 70000\n");
  auto c = NewConfig(p, false, logger);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), p + ":4:8: NSCA.Port: 70000 is out of range 0 to 65535");
  EXPECT_TRUE(cap->has(Severity::Error, "conf.NewConfig: Received error when parsing real config: " + p + ":4:8:"));
}

// HOME is pointed at the temp dir, so "~/ostrell.conf" names the file just written. The log shows
// the path as given, while confPath holds the resolved one.
TEST_F(ConfigTest, TildePathResolvesIntoHome) {
  ScopedEnv home("HOME", dir.path());
  std::string p = writeConf("ConfDir = \"\"\n[NSCA]\nPSK = \"k\"\n");
  auto c = NewConfig("~/ostrell.conf", false, logger);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ((*c)->confPath, p);
  EXPECT_TRUE(cap->has(Severity::Debug, "daemon.NewConfig: Attempting to use confPath: ~/ostrell.conf"));
}

TEST_F(ConfigTest, UnusablePathsAreClearErrors) {
  // An unknown user in the path is an error of its own, found before any file is looked at.
  auto nouser = NewConfig("~nosuchuser-ostrell/x.conf", false, logger);
  ASSERT_FALSE(nouser);
  EXPECT_EQ(nouser.error().text(), "user: unknown user nosuchuser-ostrell");
  EXPECT_TRUE(cap->has(Severity::Error, "conf.NewConfig: Received error when resolving confPath: user: unknown user"));

  auto isdir = NewConfig(dir.path(), false, logger);
  ASSERT_FALSE(isdir);
  EXPECT_EQ(isdir.error().text(), "read " + dir.path() + ": is a directory");
  EXPECT_TRUE(cap->has(Severity::Error, "conf.NewConfig: Received error when reading '" + dir.path() + "': read "));

  // A plain file takes the place of the parent folder. Looking the path up then fails with "not a
  // directory", which is reported as an error and not treated as a missing file.
  std::string below = writeConf("x", "plain") + "/ostrell.conf";
  auto notdir = NewConfig(below, false, logger);
  ASSERT_FALSE(notdir);
  EXPECT_EQ(notdir.error().text(), "stat " + below + ": not a directory");
}

TEST_F(ConfigTest, UnreadableFileIsReadError) {
  // Permission bits do not stop root, so mode 0 would make nothing unreadable there.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  std::string p = writeConf("[NSCA]\nPSK = \"k\"\n");
  ASSERT_EQ(::chmod(p.c_str(), 0), 0);
  auto c = NewConfig(p, false, logger);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "open " + p + ": permission denied");
}

// Only a regular file of at most 1 MiB is read as the agent configuration:
// a FIFO or a device would hang the start or exhaust memory.
TEST_F(ConfigTest, OnlyARegularFileUpToOneMiBIsRead) {
  std::string fifo = dir.sub("fifo.conf");
  // Nothing ever writes to this FIFO, so a blocking open for reading would not return; the type
  // has to be checked without waiting on it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string zero = dir.sub("zero.conf");
  // Reached through a link, so it is the type of the target that decides. The device reports no
  // useful size and never ends.
  fs::create_symlink("/dev/zero", zero);
  // The two settings lines take 17 bytes and the comment signs 1048576, which gives the 1048593 in
  // the expected text, 17 more than allowed.
  std::string big = writeConf("[NSCA]\nPSK = \"k\"\n" + std::string(1u << 20, '#'), "big.conf");
  static const struct {
    std::string path;
    std::string err;
  } cases[] = {
      {fifo, fifo + ": is a named pipe (FIFO), not a regular file; only regular files are read"},
      {zero, zero + ": is a character device, not a regular file; only regular files are read"},
      {big, big + ": is 1048593 bytes, more than the 1048576 bytes (1 MiB) a configuration file may hold"},
  };
  for (const auto& c : cases) {
    auto got = NewConfig(c.path, false, logger);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().text(), c.err);
    EXPECT_TRUE(cap->has(Severity::Error, "conf.NewConfig: Received error when reading '" + c.path + "': " + c.err));
  }
}

// What counts is the read bit for others: 0644 is warned about, 0640 and 0600 are not. The warning
// also depends on the file itself holding a key.
TEST_F(ConfigTest, AKeyReadableByEveryUserIsWarnedAbout) {
  static const struct {
    const char* text;
    mode_t mode;
    bool warned;
  } cases[] = {
      {"ConfDir = \"\"\n[NSCA]\nPSK = \"k\"\n", 0644, true},
      {"ConfDir = \"\"\n[NSCA]\nPSK = \"k\"\n", 0640, false},
      {"ConfDir = \"\"\n[NSCA]\nPSK = \"k\"\n", 0600, false},
      {"ConfDir = \"\"\n", 0644, false},  // no key in the file: fails validation, nothing to warn about
  };
  // Numbers the files so that each row has its own path. The captured log is shared by all rows,
  // and with one path the first row's warning would be found for the later ones as well.
  int i = 0;
  for (const auto& c : cases) {
    std::string p = writeConf(c.text, "key" + std::to_string(i++) + ".conf");
    // writeConf creates the file with 0600, so the row's mode has to be set afterwards.
    ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
    (void)NewConfig(p, false, logger);
    EXPECT_EQ(cap->has(Severity::Warning, "conf.NewConfig: '" + p +
                                              "' holds the pre-shared key and is readable by "
                                              "every user (mode 0644); make it readable by its owner only (chmod o-r " +
                                              p + ")"),
              c.warned)
        << c.text << " " << std::oct << c.mode;
  }
}

// A start logs the agent file's unknown keys once, one line each, and
// keeps none of it; a check load keeps them for -t to print.
TEST_F(ConfigTest, UnknownKeysOfTheAgentFileAreLoggedOnce) {
  // The misspelt key leaves Server at its default, so the file still loads and the warning is the
  // only sign of the mistake.
  const std::string p = writeConf("ConfDir = \"\"\n[NSCA]\nSever = \"x\"\nPSK = \"k\"\n", "unknown.conf");
  auto c = NewConfig(p, false, logger);
  ASSERT_TRUE(c) << c.error().text();
  std::vector<std::string> warned;
  for (const auto& l : cap->lines())
    if (l.sev == Severity::Warning) warned.push_back(l.text);
  // Comparing the whole list also shows that there is no second warning.
  EXPECT_EQ(warned,
            std::vector<std::string>{"conf.NewConfig: 1 unknown key(s) in '" + p +
                                     "' are ignored; 1 of 1: line 3, column 1: unknown key 'Sever'; did you mean "
                                     "'Server'?"});
  EXPECT_TRUE((*c)->warnings.empty());

  // The same file loaded for a check: the warning is now kept in the result, with the path beside
  // the text and not inside it.
  auto k = NewConfig(p, false, logger, LoadMode::Check);
  ASSERT_TRUE(k) << k.error().text();
  ASSERT_EQ((*k)->warnings.size(), 1u);
  EXPECT_EQ((*k)->warnings[0].path, p);
  EXPECT_EQ((*k)->warnings[0].err.text(), "line 3, column 1: unknown key 'Sever'; did you mean 'Server'?");
}

// "~" in ConfDir is resolved through HOME like the path of the file itself. The folder is missing,
// so it is made with mode 0700, and as a new folder holds no checks the search ends there.
TEST_F(ConfigTest, RelativeConfDirIsResolvedAndCreated) {
  std::string p = writeConf("ConfDir = \"~/checks\"\n[NSCA]\nPSK = \"k\"\n");
  ScopedEnv home("HOME", dir.path());
  auto c = NewConfig(p, false, logger);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ((*c)->ConfDir, dir.sub("checks"));
  EXPECT_EQ(modeOf(dir.sub("checks")), 0700u);
  EXPECT_TRUE(cap->has(Severity::Debug, "daemon.Config.getChecks: Check config dir '" + dir.sub("checks") +
                                            "' does not exist; creating and returning early."));
}

// A null logger is refused with an error and not used. is() recognises the kind of error whatever
// its text, and the text is compared separately.
TEST(Setup, NeedsALogger) {
  Config c;
  auto e = c.setup(nullptr);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().is(ErrNoLog()));
  EXPECT_EQ(e.error().text(), "missing logger when setting up Config");
}

}  // namespace
}  // namespace ostrell::config
