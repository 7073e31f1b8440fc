/*
 * Turns the program's arguments and environment into one Args record. A constant table of options
 * drives the parser, the environment fallback and the help text, so the three agree on names. The
 * command line is read first and marks in a Seen array the options it set; the environment then
 * fills in options left unmarked. The first error ends the parsing, and help travels the same way,
 * as an error whose text is the usage. parseArgs does the printing; the helpers return errors and
 * notes.
 */
#include "cli/options.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <utility>

namespace ostrell::cli {

namespace {

// The values index the Seen array. Help has to stay last, because the array's size is worked out
// from it.
enum class Field {
  Version,
  DetailVersion,
  Install,
  Uninstall,
  DoDebug,
  Conf,
  EnableKeylog,
  Test,
  Run,
  DryRun,
  Json,
  Format,
  Template,
  Hosts,
  Commands,
  Disabled,
  Help
};
constexpr size_t kFieldCount = static_cast<size_t>(Field::Help) + 1;
using Seen = std::array<bool, kFieldCount>;

struct Option {
  char shortName;  // '\0': long form only
  std::string_view longName;
  Field field;
  bool isBool;
  std::string_view envVar;  // empty: none
  std::string_view dflt;    // shown in the help text; empty: none
  std::string_view usage;
};

constexpr std::array<Option, 16> appOptions{{
    {'v', "version", Field::Version, true, "", "", "Print the version and exit."},
    {'V', "detail", Field::DetailVersion, true, "", "", "Print detailed version info and exit."},
    {'i', "install", Field::Install, true, "", "",
     "If specified, install the service and exit. (Only supported on systemd systems.)"},
    {'u', "uninstall", Field::Uninstall, true, "", "",
     "If specified, uninstall the service and exit. Takes precedence over -i/--install. (Only supported on systemd "
     "systems.)"},
    {'d', "debug", Field::DoDebug, true, "OSTRELL_DEBUG", "",
     "If specified, enable debug logging. This may log potentially sensitive information, so be careful."},
    {'c', "config", Field::Conf, false, "OSTRELL_CONF", config::kDefaultConfPath,
     "The configuration file for Ostrell itself. It is not required if the defaults are acceptable and you have "
     "per-check NSCA-NG PSK configured."},
    {'k', "keylog", Field::EnableKeylog, true, "OSTRELL_KL", "",
     "If specified, enable SSLKEYLOGFILE behavior in the log. YOU ALMOST ASSUREDLY DO NOT WANT TO DO THIS."},
    {'t', "test", Field::Test, true, "", "",
     "Load the configuration and every check definition as a start would, print every problem and a summary, and "
     "exit; writes nothing. Exits 0 only when everything loads."},
    {'\0', "run", Field::Run, false, "", "",
     "Run the check of this name once, now, as the agent would, print the result line and send it to the check's "
     "server, then exit."},
    {'n', "dry-run", Field::DryRun, true, "", "", "With --run: print the result line but do not send it."},
    {'\0', "json", Field::Json, true, "", "",
     "With status: print the running agent's answer as JSON (its keys are listed in ostrell(8))."},
    {'\0', "format", Field::Format, false, "", "icinga2",
     "With export: the form of the objects, icinga2, nagios (also for Naemon) or json."},
    {'\0', "template", Field::Template, false, "", "",
     "With export: every object imports (Icinga 2) or uses (Nagios) the site's template of this name."},
    {'\0', "hosts", Field::Hosts, true, "", "", "With export: also a host object for every host the services name."},
    {'\0', "commands", Field::Commands, true, "", "",
     "With export --format=nagios: also print the stale command's definition."},
    {'\0', "disabled", Field::Disabled, true, "", "", "With export: include the disabled checks."},
}};
// Kept apart from appOptions, so it gets a help group of its own and applyEnv does not loop over
// it; byShort and byLong therefore test for it separately.
constexpr Option helpOption{'h', "help", Field::Help, true, "", "", "Show this help message"};

const Option* byShort(char c) {
  // Long-only options store '\0' as their letter, so a NUL character in an argument would
  // otherwise match --run.
  if (c == '\0') return nullptr;
  if (c == helpOption.shortName) return &helpOption;
  for (const auto& o : appOptions)
    if (o.shortName == c) return &o;
  return nullptr;
}

const Option* byLong(std::string_view name) {
  if (name == helpOption.longName) return &helpOption;
  for (const auto& o : appOptions)
    if (o.longName == name) return &o;
  return nullptr;
}

std::string flagName(const Option& o) {
  if (o.shortName == '\0') return fmt::format("--{}", o.longName);
  return fmt::format("-{}, --{}", o.shortName, o.longName);
}

// Maps a switch to its member in a. Help and the options that take a value give null, so callers
// must handle those before they dereference the result.
bool* boolField(Args& a, Field f) {
  switch (f) {
    case Field::Version:
      return &a.Version;
    case Field::DetailVersion:
      return &a.DetailVersion;
    case Field::Install:
      return &a.Install;
    case Field::Uninstall:
      return &a.Uninstall;
    case Field::DoDebug:
      return &a.DoDebug;
    case Field::EnableKeylog:
      return &a.EnableKeylog;
    case Field::Test:
      return &a.Test;
    case Field::DryRun:
      return &a.DryRun;
    case Field::Json:
      return &a.Json;
    case Field::Hosts:
      return &a.Hosts;
    case Field::Commands:
      return &a.Commands;
    case Field::Disabled:
      return &a.Disabled;
    default:
      return nullptr;
  }
}

std::unexpected<Error> parseError(ErrKind kind, std::string msg) {
  return fail(Error(std::move(msg), kFlagsTag, kind));
}

// Accepts exactly the spellings listed; others, such as yes or an empty string, give nullopt.
// applyEnv deals with the empty string before it calls this and reports the rest as errors.
std::optional<bool> parseBool(std::string_view v) {
  static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto y : yes)
    if (v == y) return true;
  for (auto n : no)
    if (v == n) return false;
  return std::nullopt;
}

// Stores the value of an option that takes one.
void setValue(Args& out, Field f, std::string v) {
  // The last branch is Conf, so a new option that takes a value needs a branch of its own here, or
  // its value would land in the configuration path.
  if (f == Field::Run)
    out.Run = std::move(v);
  else if (f == Field::Format)
    out.Format = std::move(v);
  else if (f == Field::Template)
    out.Template = std::move(v);
  else
    out.Conf = std::move(v);
}

// The command-line pass. `seen` records which options the command line set;
// `notes` gets what the parser leaves aside and the user likely meant.
Result<> parseCommandLine(std::string_view prog, std::span<const std::string> args, Args& out, Seen& seen,
                          std::vector<std::string>& notes) {
  // Asking for help stops at once with the usage as the error's text, so later options are not
  // looked at, while an unknown flag before it is reported instead.
  auto set = [&](const Option& o) -> Result<> {
    if (o.field == Field::Help) return parseError(ErrHelp, usage(prog));
    *boolField(out, o.field) = true;
    seen[static_cast<size_t>(o.field)] = true;
    return {};
  };
  // Positional arguments are ignored, except a first "status" or "export",
  // which makes the ones after it the names of the checks to show or export.
  bool firstPositional = true;
  auto positional = [&](const std::string& a) {
    if (firstPositional && a == "status")
      out.Status = true;
    else if (firstPositional && a == "export")
      out.Export = true;
    else if (out.Status)
      out.StatusNames.push_back(a);
    else if (out.Export)
      out.ExportNames.push_back(a);
    // Whatever the first word was, the chance is gone: in "foo status" the second word is dropped
    // and Status stays false.
    firstPositional = false;
  };
  // A path given as a separate word after a bare -c/--config stays
  // positional and ignored, as always; it is said, and it does not count as
  // the first positional, so "-c /x.conf status" still asks the agent.
  std::optional<std::string> bareConf;  // "-c" or "--config" just seen without a value
  bool optionsEnded = false;
  for (const std::string& a : args) {
    if (optionsEnded) {
      positional(a);
      continue;
    }
    // The exchange clears bareConf for each argument that gets here, so a note is made only for
    // the word directly after the bare flag. After -c, the word /x.conf is noted with the advice
    // to write -c=/x.conf, while status keeps its meaning.
    if (std::optional<std::string> flag = std::exchange(bareConf, std::nullopt);
        flag && !a.empty() && a[0] != '-' && a != "status" && a != "export") {
      notes.push_back(fmt::format("the word '{}' after {} is ignored; write {}={}", a, *flag, *flag, a));
      continue;
    }
    if (a == "--") {  // everything after it is positional
      optionsEnded = true;
      continue;
    }
    if (a.starts_with("--")) {
      std::string_view body = std::string_view(a).substr(2);
      const size_t eq = body.find('=');
      const std::string_view name = body.substr(0, eq);
      const Option* o = byLong(name);
      if (!o) return parseError(ErrUnknownFlag, fmt::format("unknown flag `{}'", name));
      if (!o->isBool) {
        // The value is taken only after '='; a bare --config leaves the path
        // alone. A bare --run has nothing to run, and quietly starting the
        // agent instead would surprise whoever typed it.
        if (eq != std::string_view::npos) {
          // --config= stores an empty path and still counts as set, so OSTRELL_CONF does not
          // replace it.
          setValue(out, o->field, std::string(body.substr(eq + 1)));
          seen[static_cast<size_t>(o->field)] = true;
        } else if (o->field == Field::Run) {
          return parseError(ErrExpectedArgument,
                            fmt::format("expected argument for flag `{}' (write --run=NAME)", flagName(*o)));
        } else if (o->field != Field::Conf) {
          return parseError(ErrExpectedArgument, fmt::format("expected argument for flag `{}' (write --{}=VALUE)",
                                                             flagName(*o), o->longName));
        } else {
          // Not marked as seen, so OSTRELL_CONF can still supply the path.
          bareConf = "--" + std::string(name);
        }
        continue;
      }
      if (eq != std::string_view::npos) {
        return parseError(ErrNoArgumentForBool, fmt::format("bool flag `{}' cannot have an argument", flagName(*o)));
      }
      if (auto r = set(*o); !r) return r;
      continue;
    }
    // An empty argument and a lone '-' hold no option letters and count as positional.
    if (a.size() < 2 || a[0] != '-') {
      positional(a);
      continue;
    }
    // One argument may hold several letters: -dt sets debug and test, and -dc/x.conf sets debug
    // and then takes /x.conf as the path.
    for (size_t j = 1; j < a.size(); ++j) {
      const Option* o = byShort(a[j]);
      if (!o) return parseError(ErrUnknownFlag, fmt::format("unknown flag `{}'", a[j]));
      if (!o->isBool) {
        // -c takes the rest of the argument, after an optional '='.
        std::string_view rest = std::string_view(a).substr(j + 1);
        const bool hasEq = rest.starts_with('=');
        if (hasEq) rest.remove_prefix(1);
        if (hasEq || !rest.empty()) {
          // Writing Conf directly holds as long as -c is the only option with both a letter and a
          // value; --run, --format and --template have no letter.
          out.Conf = std::string(rest);
          seen[static_cast<size_t>(o->field)] = true;
        } else {
          bareConf = fmt::format("-{}", o->shortName);
        }
        break;
      }
      if (j + 1 < a.size() && a[j + 1] == '=') {
        return parseError(ErrNoArgumentForBool, fmt::format("bool flag `{}' cannot have an argument", flagName(*o)));
      }
      if (auto r = set(*o); !r) return r;
    }
  }
  return {};
}

// Fills in from the environment what the command line left unset. With -d given, OSTRELL_DEBUG=0
// is not even read, so debug stays on.
Result<> applyEnv(const EnvLookup& env, Args& out, const Seen& seen) {
  for (const auto& o : appOptions) {
    if (o.envVar.empty() || seen[static_cast<size_t>(o.field)]) continue;
    auto v = env ? env(std::string(o.envVar)) : std::nullopt;
    if (!v) continue;
    if (!o.isBool) {
      // OSTRELL_CONF is the table's sole variable for an option with a value; a second one would
      // need its own target here.
      out.Conf = *v;
      continue;
    }
    // A variable that is set but empty turns the switch on, as OSTRELL_DEBUG= does.
    if (v->empty()) {
      *boolField(out, o.field) = true;
      continue;
    }
    auto b = parseBool(*v);
    if (!b) {
      return parseError(ErrMarshal, fmt::format("invalid argument for flag `{}' (expected bool): {}=\"{}\" is not one "
                                                "of 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False",
                                                flagName(o), o.envVar, *v));
    }
    *boolField(out, o.field) = *b;
  }
  return {};
}

void appendGroup(std::string& out, std::string_view title, std::span<const Option> opts) {
  size_t width = 0;
  auto head = [](const Option& o) {
    if (o.shortName == '\0') return fmt::format("    --{}{}", o.longName, o.isBool ? "" : "=");
    return fmt::format("-{}, --{}{}", o.shortName, o.longName, o.isBool ? "" : "=");
  };
  // The width is taken over all options, not just opts, so both help groups line up. The longest
  // heads, such as "-u, --uninstall", have 15 characters, and with two blanks on either side the
  // usage text starts after 19.
  for (const auto& o : appOptions) width = std::max(width, head(o).size());
  width = std::max(width, head(helpOption).size());
  out += fmt::format("\n\n{}:", title);
  for (const auto& o : opts) {
    out += fmt::format("\n  {:<{}}  {}", head(o), width, o.usage);
    if (!o.dflt.empty()) out += fmt::format(" (default: {})", o.dflt);
    if (!o.envVar.empty()) out += fmt::format(" [${}]", o.envVar);
  }
}

}  // namespace

// Codes are plain numbers that another kind of error may use too, so the tag has to match as well.
bool isQuiet(const Error& e) { return e.tag == kFlagsTag && e.code == ErrHelp; }

// Keeps unset and set-but-empty apart, since applyEnv takes an empty switch variable as on.
EnvLookup processEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

std::string usage(std::string_view prog) {
  std::string out =
      fmt::format("Usage:\n  {0} [OPTIONS]\n  {0} [OPTIONS] status [NAME...]\n  {0} [OPTIONS] export [NAME...]", prog);
  appendGroup(out, "Application Options", appOptions);
  appendGroup(out, "Help Options", std::span<const Option>(&helpOption, 1));
  return out;
}

Result<Args> parseArgs(std::string_view prog, std::span<const std::string> args, const EnvLookup& env,
                       std::ostream& out, std::ostream& err) {
  Args parsed;
  Seen seen{};
  std::vector<std::string> notes;
  Result<> r = parseCommandLine(prog, args, parsed, seen, notes);
  // The notes go out before the outcome is looked at, so they show even when parsing fails.
  for (const auto& n : notes) err << n << '\n';
  err << std::flush;
  // Skipped after a command-line error, so a bad OSTRELL_DEBUG value cannot hide the help text or
  // that error.
  if (r) r = applyEnv(env, parsed, seen);
  if (r) return parsed;
  const Error& e = r.error();
  if (e.code == ErrHelp) {
    out << e.msg << '\n' << std::flush;
  } else {
    err << e.msg << '\n' << std::flush;
  }
  // e refers to the error inside r, so it is printed first and moved out last.
  return fail(std::move(r.error()));
}

}  // namespace ostrell::cli
