/*
 * Covers the steps that turn a check definition into a process description. Single words are
 * quoted first, then arguments and environment entries are built from them, and Cmd puts these
 * together with the resolved program path, working directory and credentials. Failures found on
 * the way are kept in the description as startErr instead of being thrown. Many tests change the
 * environment of the test process itself, because inheritance and path lookup read it.
 */
#include "run/render.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

extern char** environ;

namespace ostrell::exec {
namespace {

using config::Argument;
using config::CheckConfig;
using config::Env;
using ostrell::testing::ScopedEnv;
using ostrell::testing::TempDir;
using std::nullopt;

TEST(ShellQuote, Words) {
  // A word stays bare only if it is made of characters such as those in the third case. Otherwise
  // it is wrapped in single quotes, and a quote inside it is written as '"'"', which closes the
  // quoting, adds a double-quoted ' and opens it again. Bytes outside ASCII also force quotes.
  static const struct {
    std::string in, out;
  } cases[] = {
      {"", "''"},       {"plain", "plain"},       {"AZaz09_@%+=:,./-", "AZaz09_@%+=:,./-"},
      {"a b", "'a b'"}, {"it's", "'it'\"'\"'s'"}, {"'", "''\"'\"''"},
      {"a;b", "'a;b'"}, {"$HOME", "'$HOME'"},     {"tab\there", "'tab\there'"},
      {"ünï", "'ünï'"}, {"a\"b", "'a\"b'"},       {"~user", "'~user'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shellQuote(c.in), c.out) << "input: " << c.in;
}

TEST(ArgString, EveryKindOfArgument) {
  // With no separator given, short uses a space, long an equals sign and ms a colon. An empty
  // separator is not the same as none: it joins switch and value, as in -w80%. The separator is
  // dropped when there is no value, and positional ignores both switch and separator. An empty
  // value still counts as a value and is rendered as '' unless noQuote is set.
  static const struct {
    std::string type, sw;
    std::optional<std::string> value;
    std::optional<std::string> sep;
    bool noQuote;
    std::string element;
  } cases[] = {
      {"short", "s", nullopt, nullopt, false, "-s"},
      {"long", "long-arg", nullopt, nullopt, false, "--long-arg"},
      {"ms", "M", nullopt, nullopt, false, "/M"},
      {"short", "s", nullopt, ":", false, "-s"},
      {"positional", "", "positionalarg", nullopt, false, "positionalarg"},
      {"positional", "", "a positional arg", nullopt, false, "'a positional arg'"},
      {"positional", "", "a positional arg", nullopt, true, "a positional arg"},
      {"positional", "ignored", "x", "=", false, "x"},
      {"short", "vs", "SomeValuedShort", nullopt, false, "-vs SomeValuedShort"},
      {"short", "w", "80%", "", false, "-w80%"},
      {"long", "valued-long", "Some Long Value", nullopt, false, "--valued-long='Some Long Value'"},
      {"long", "valued-long", "Some Long Value", nullopt, true, "--valued-long=Some Long Value"},
      {"long", "name", "it's", nullopt, false, "--name='it'\"'\"'s'"},
      {"long", "opt", "", nullopt, false, "--opt=''"},
      {"long", "opt", "", nullopt, true, "--opt="},
      {"short", "s", "", nullopt, false, "-s ''"},
      {"ms", "msValue", "someMSval", ":", false, "/msValue:someMSval"},
      {"ms", "msValue", "a:b/c,d", nullopt, false, "/msValue:a:b/c,d"},
      {"long", "path", "/tmp/ünï", nullopt, false, "--path='/tmp/ünï'"},
  };
  for (const auto& c : cases) {
    // Argument takes the switch before the type, the reverse of the table's order.
    Argument a{c.sw, c.type, c.value, c.noQuote, c.sep};
    EXPECT_EQ(argString(a), c.element) << c.type << " " << c.sw;
  }
  EXPECT_EQ(argString(nullopt), "");
}

// Only the value goes through quoting; the name and the equals sign stay outside the quotes.
TEST(EnvString, QuotesTheValueOnly) {
  EXPECT_EQ(envString(Env{"FOO", "bar"}), "FOO=bar");
  EXPECT_EQ(envString(Env{"FOO", "a b"}), "FOO='a b'");
  EXPECT_EQ(envString(Env{"FOO", ""}), "FOO=''");
  EXPECT_EQ(envString(Env{"PATH", "/usr/local/bin:/usr/bin"}), "PATH=/usr/local/bin:/usr/bin");
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(EscapedSysEnvVars, QuotesInheritedValues) {
  ScopedEnv plain("OSTRELL_T_PLAIN", "/usr/local/bin:/usr/bin");
  ScopedEnv spaced("OSTRELL_T_SPACED", "a b;c");
  ScopedEnv empty("OSTRELL_T_EMPTY", "");
  // The entry is split at its first equals sign, so the value here is x=y, which needs no quotes.
  ScopedEnv withEq("OSTRELL_T_EQ", "x=y");
  auto env = escapedSysEnvVars();
  EXPECT_TRUE(contains(env, "OSTRELL_T_PLAIN=/usr/local/bin:/usr/bin"));
  EXPECT_TRUE(contains(env, "OSTRELL_T_SPACED='a b;c'"));
  EXPECT_TRUE(contains(env, "OSTRELL_T_EMPTY=''"));
  EXPECT_TRUE(contains(env, "OSTRELL_T_EQ=x=y"));
  size_t n = 0;
  while (environ[n] != nullptr) ++n;
  // Holds as long as the environment of the test process has none of the names that are left out
  // on purpose.
  EXPECT_EQ(env.size(), n);
}

TEST(EscapedSysEnvVars, KeepsOrderAndPassesEntryWithoutEqualsSign) {
  char a[] = "A=1";
  char odd[] = "NOEQUALS";
  char b[] = "B=two words";
  // The array must end in a null pointer, as that is how the end of environ is found.
  char* custom[] = {a, odd, b, nullptr};
  char** saved = environ;
  environ = custom;
  auto env = escapedSysEnvVars();
  // Put back before the comparison, so that nothing later reads the environment through these
  // local arrays.
  environ = saved;
  EXPECT_EQ(env, (std::vector<std::string>{"A=1", "NOEQUALS", "B='two words'"}));
}

TEST(EscapedSysEnvVars, LeavesOutWhatSystemdSetsForTheAgent) {
  // Names are matched whole and by case, with or without a value: NOTIFY_SOCKET alone is dropped,
  // while NOTIFY_SOCKETS and notify_socket pass.
  static const struct {
    const char* entry;
    bool passed;
  } cases[] = {
      {"NOTIFY_SOCKET=/run/systemd/notify", false},
      {"WATCHDOG_PID=1234", false},
      {"WATCHDOG_USEC=30000000", false},
      {"LISTEN_FDS=2", false},
      {"LISTEN_PID=1234", false},
      {"LISTEN_FDNAMES=a:b", false},
      {"NOTIFY_SOCKET=", false},
      {"NOTIFY_SOCKET", false},
      {"NOTIFY_SOCKETS=x", true},
      {"MY_NOTIFY_SOCKET=x", true},
      {"notify_socket=x", true},
      {"LISTEN_FDS_EXTRA=1", true},
      {"WATCHDOG=1", true},
      {"PATH=/usr/bin:/bin", true},
      {"HOME=/root", true},
  };
  std::vector<std::string> storage;
  for (const auto& c : cases) storage.emplace_back(c.entry);
  // The pointers are taken only after storage is full. Growing that vector could move the strings
  // and leave earlier pointers dangling.
  std::vector<char*> custom;
  for (auto& e : storage) custom.push_back(e.data());
  custom.push_back(nullptr);
  char** saved = environ;
  environ = custom.data();
  auto env = escapedSysEnvVars();
  // A definition without Environ inherits, so GetEnv must apply the same filter as
  // escapedSysEnvVars.
  CheckConfig inheritOnly;
  auto inherited = GetEnv(inheritOnly);
  environ = saved;

  std::vector<std::string> want;
  for (const auto& c : cases)
    if (c.passed) want.emplace_back(c.entry);
  EXPECT_EQ(env, want);
  EXPECT_EQ(inherited, want);
}

// The filter applies to inherited entries alone. A definition that names one of these variables
// itself gets it through, with AddEnv or without.
TEST(GetEnv, DefinitionMaySetWhatSystemdSetsForTheAgent) {
  ScopedEnv notify("NOTIFY_SOCKET", "/run/systemd/notify");
  ScopedEnv fds("LISTEN_FDS", "1");
  CheckConfig cc;
  cc.Environ = std::vector<std::optional<Env>>{Env{"NOTIFY_SOCKET", "/tmp/mine"}, Env{"LISTEN_FDS", "0"}};
  EXPECT_EQ(GetEnv(cc), (std::vector<std::string>{"NOTIFY_SOCKET=/tmp/mine", "LISTEN_FDS=0"}));
  cc.AddEnv = true;
  auto withInherited = GetEnv(cc);
  ASSERT_GE(withInherited.size(), 2u);
  EXPECT_FALSE(contains(withInherited, "NOTIFY_SOCKET=/run/systemd/notify"));
  EXPECT_FALSE(contains(withInherited, "LISTEN_FDS=1"));
  // The definition's own entries come last, after whatever was inherited.
  EXPECT_EQ(std::vector<std::string>(withInherited.end() - 2, withInherited.end()),
            (std::vector<std::string>{"NOTIFY_SOCKET=/tmp/mine", "LISTEN_FDS=0"}));
}

TEST(GetEnv, FourCases) {
  ScopedEnv marker("OSTRELL_T_MARK", "m v");
  // Read after the marker is set, so that the expected list includes it just as GetEnv will see
  // it.
  auto inherited = escapedSysEnvVars();
  ASSERT_TRUE(contains(inherited, "OSTRELL_T_MARK='m v'"));
  std::vector<std::optional<Env>> entries{Env{"X", "1"}, nullopt, Env{"Y", "a b"}};
  std::vector<std::string> rendered{"X=1", "Y='a b'"};
  std::vector<std::string> both = inherited;
  both.insert(both.end(), rendered.begin(), rendered.end());

  static const struct {
    int environ;  // 0 absent, 1 present empty, 2 present with entries
    bool addEnv;
    int want;  // 0 inherited, 1 empty, 2 entries only, 3 inherited + entries
  } cases[] = {
      {0, false, 0}, {0, true, 0}, {1, false, 1}, {1, true, 1}, {2, false, 2}, {2, true, 3},
  };
  for (const auto& c : cases) {
    CheckConfig cc;
    // An engaged but empty list means an empty environment, whereas an absent one means inherit.
    // AddEnv matters only once there are entries.
    if (c.environ == 1) cc.Environ.emplace();
    if (c.environ == 2) cc.Environ = entries;
    cc.AddEnv = c.addEnv;
    // Indexed by the want column. Slot 1 is null because the empty result is checked in its own
    // branch and never dereferenced.
    const std::vector<std::string>* want[] = {&inherited, nullptr, &rendered, &both};
    auto got = GetEnv(cc);
    if (c.want == 1)
      EXPECT_TRUE(got.empty()) << c.environ << " " << c.addEnv;
    else
      EXPECT_EQ(got, *want[c.want]) << c.environ << " " << c.addEnv;
  }
}

TEST(CheckString, DisplayLine) {
  CheckConfig c;
  c.Executable = "/usr/lib/my checks/check_disk";
  c.Environ = std::vector<std::optional<Env>>{Env{"LANG", "C"}, Env{"MSG", "a b"}};
  c.Arguments = std::vector<std::optional<Argument>>{
      Argument{"w", "short", "80%", false, ""},
      nullopt,
      Argument{"path", "long", "/var log", false, nullopt},
  };
  // The display line is quoted as a whole, the program path included, and starts with env only
  // when there are entries to show. The empty optional among the arguments leaves no gap.
  EXPECT_EQ(String(c), "env LANG=C MSG='a b' '/usr/lib/my checks/check_disk' -w80% --path='/var log'");

  CheckConfig bare;
  bare.Executable = "/bin/true";
  bare.Environ.emplace();
  EXPECT_EQ(String(bare), "/bin/true");
}

TEST(Cmd, BuildsDescription) {
  CheckConfig c;
  c.Executable = "/bin/echo";
  c.Arguments = std::vector<std::optional<Argument>>{
      Argument{"", "positional", "hello world", false, nullopt},
      nullopt,
      Argument{"n", "short", nullopt, false, nullopt},
  };
  c.Environ = std::vector<std::optional<Env>>{Env{"A", "1"}};
  c.WorkingDir = "/tmp";
  auto d = Cmd(c, nullopt);
  EXPECT_EQ(d.path, "/bin/echo");
  EXPECT_FALSE(d.startErr);
  // argv[0] is the executable, followed by one element per argument that is present. The quotes
  // are part of the element.
  EXPECT_EQ(d.argv, (std::vector<std::string>{"/bin/echo", "'hello world'", "-n"}));
  EXPECT_EQ(d.env, (std::vector<std::string>{"A=1"}));
  EXPECT_EQ(d.workDir, "/tmp");
  EXPECT_FALSE(d.creds);
  // The elements are already quoted, so describe adds no second layer.
  EXPECT_EQ(describe(d), "/bin/echo 'hello world' -n");

  CheckConfig noArgs;
  noArgs.Executable = "/bin/true";
  auto d2 = Cmd(noArgs, nullopt);
  EXPECT_EQ(d2.argv, (std::vector<std::string>{"/bin/true"}));
  EXPECT_FALSE(d2.workDir);
  EXPECT_EQ(describe(d2), "/bin/true");
}

TEST(Cmd, CarriesTheRunnersCredentials) {
  CheckConfig c;
  c.Executable = "/bin/true";
  c.Username = "nobody";
  // Naming a user in the definition is not enough: Cmd takes the credentials only from its second
  // parameter, which the caller works out beforehand with runAsFor.
  EXPECT_FALSE(Cmd(c, nullopt).creds);
  auto d = Cmd(c, Credentials{65534, 65533});
  ASSERT_TRUE(d.creds);
  EXPECT_EQ(d.creds->uid, 65534u);
  EXPECT_EQ(d.creds->gid, 65533u);
}

// The agent switches only when the check names a user and the agent runs as
// the user called "root".
TEST(RunAsFor, SwitchesOnlyForANamedUserWhenRoot) {
  struct passwd* self = getpwuid(getuid());
  ASSERT_NE(self, nullptr);
  // Decided by name, not by user ID, to match the rule under test. The name is compared at once
  // because getpwuid returns static storage that a later lookup may overwrite.
  const bool selfIsRoot = std::string(self->pw_name) == "root";
  static const struct {
    std::optional<std::string> user;
    bool creds;  // when the agent is root
    const char* err;
  } cases[] = {
      {nullopt, false, ""},
      {"root", true, ""},
      {"no-such-user-ostrell-test", false, "user: unknown user no-such-user-ostrell-test"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.user.value_or("(none)"));
    CheckConfig c;
    c.Username = k.user;
    auto r = runAsFor(c);
    // An unknown user is an error whether or not the test runs as root, so the name has to be
    // looked up in both cases.
    if (*k.err) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), k.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    // Two layers: the result tells whether the lookup worked, the optional inside it whether to
    // switch. Success with an empty optional means the check runs as the agent's own user.
    ASSERT_EQ(r->has_value(), k.creds && selfIsRoot);
    if (*r) {
      EXPECT_EQ((*r)->uid, 0u);
      EXPECT_EQ((*r)->gid, 0u);
    }
  }
}

// Every entry is checked, also one that a later entry of the same name would
// replace when the start merges duplicate names.
TEST(Cmd, NulInAnyEnvironmentEntryFailsTheStart) {
  using E = std::vector<std::optional<Env>>;
  // The strings are built with an explicit length, since the constructor from a plain literal
  // would stop at the NUL and the case would test nothing.
  static const struct {
    E env;
    bool fails;
  } cases[] = {
      {E{Env{"A", std::string("x\0y", 3)}, Env{"A", "z"}}, true},
      {E{Env{"A", "z"}, Env{"A", std::string("x\0y", 3)}}, true},
      {E{Env{std::string("B\0", 2), "1"}}, true},
      {E{Env{"A", "x"}, Env{"A", "z"}}, false},
  };
  for (const auto& k : cases) {
    CheckConfig c;
    c.Executable = "/bin/true";
    c.Environ = k.env;
    auto d = Cmd(c, nullopt);
    ASSERT_EQ(d.startErr.has_value(), k.fails);
    if (d.startErr) {
      EXPECT_EQ(d.startErr->text(), "exec: environment variable contains NUL");
    }
  }
}

TEST(Cmd, ResolvesBareNamesOnTheAgentsPath) {
  TempDir first, second;
  ASSERT_FALSE(first.path().empty());
  first.write("tool", "#!/bin/sh\n", 0644);  // not executable: skipped
  // Directories normally carry execute bits as well, so a lookup that looked at the mode alone
  // would stop at this one.
  std::filesystem::create_directory(first.path() + "/dirtool");
  std::string tool = second.write("tool", "#!/bin/sh\n", 0755);
  second.write("dirtool", "#!/bin/sh\n", 0755);
  // The lookup uses the PATH of the process that calls Cmd. Both names exist in the first
  // directory in a form that cannot be run, so the search has to go on to the second.
  ScopedEnv path("PATH", (first.path() + ":" + second.path()).c_str());

  CheckConfig c;
  c.Executable = "tool";
  // The check's own PATH plays no part in the lookup.
  c.Environ = std::vector<std::optional<Env>>{Env{"PATH", first.path()}};
  auto d = Cmd(c, nullopt);
  EXPECT_EQ(d.path, tool);
  // Only path holds the resolved file; the program still sees the name as it was written.
  EXPECT_EQ(d.argv[0], "tool");
  EXPECT_FALSE(d.startErr);

  c.Executable = "dirtool";
  EXPECT_EQ(Cmd(c, nullopt).path, second.path() + "/dirtool");

  c.Executable = "absent-tool";
  // A failed lookup keeps the bare name in path and argv, so the description can still be printed
  // in messages.
  auto missing = Cmd(c, nullopt);
  EXPECT_EQ(missing.path, "absent-tool");
  ASSERT_TRUE(missing.startErr);
  EXPECT_EQ(missing.startErr->text(), "exec: \"absent-tool\": executable file not found in $PATH");
  EXPECT_EQ(describe(missing), "absent-tool");

  // Names with a slash are taken as written, relative ones included.
  c.Executable = "./tool";
  // No lookup takes place for such a name, and Cmd reports no error for it at this stage.
  auto rel = Cmd(c, nullopt);
  EXPECT_EQ(rel.path, "./tool");
  EXPECT_FALSE(rel.startErr);
}

TEST(Cmd, RefusesMatchFromRelativePathEntry) {
  TempDir dir;
  dir.write("reltool", "#!/bin/sh\n", 0755);
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // The empty entry before the colon stands for the current directory, where reltool does exist.
  // The match is refused with an error of its own, not reported as not found.
  ScopedEnv path("PATH", ":/nonexistent-dir");
  CheckConfig c;
  c.Executable = "reltool";
  auto d = Cmd(c, nullopt);
  // Restored before the assertions, since a failing ASSERT returns at once and would leave later
  // tests in the temporary directory.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(d.startErr);
  EXPECT_EQ(d.startErr->text(), "exec: \"reltool\": cannot run executable found relative to current directory");
}

TEST(Cmd, NoPathMeansNotFound) {
  ScopedEnv path("PATH", nullptr);
  CheckConfig c;
  // sh exists on practically every system, so this also shows that no built-in list of directories
  // is tried when PATH gives none.
  c.Executable = "sh";
  auto d = Cmd(c, nullopt);
  ASSERT_TRUE(d.startErr);
  EXPECT_EQ(d.startErr->text(), "exec: \"sh\": executable file not found in $PATH");
}

}  // namespace
}  // namespace ostrell::exec
