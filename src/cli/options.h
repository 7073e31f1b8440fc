#pragma once
// The command line: the options record, its hand-written parser and the
// help text. The parser prints its own errors (help on the output stream,
// everything else on the error stream) before returning them.

#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace ostrell::cli {

struct Args {
  bool Version = false;
  bool DetailVersion = false;
  bool Install = false;
  bool Uninstall = false;
  bool DoDebug = false;
  std::string Conf = config::kDefaultConfPath;
  bool EnableKeylog = false;
  // Operators' tools; each ends the process after its one job.
  bool Test = false;               // load everything, report every problem
  std::optional<std::string> Run;  // run the check of this name once, now
  bool DryRun = false;             // with Run: print the result, send nothing
  // `status [NAME...]`: ask the running agent what it is doing.
  bool Status = false;
  std::vector<std::string> StatusNames;  // empty: every check
  bool Json = false;                     // with Status: the agent's answer as JSON
  // `export [NAME...]`: print the monitoring core's objects for the checks.
  bool Export = false;
  std::vector<std::string> ExportNames;  // empty: every check
  std::optional<std::string> Format;     // icinga2 (unset), nagios, json
  std::optional<std::string> Template;   // the site's template every object uses
  bool Hosts = false;                    // also a host object per host the services name
  bool Commands = false;                 // Nagios: also the stale command's definition
  bool Disabled = false;                 // also the disabled checks
};

// Parse errors carry this tag and one of the kinds below as their code.
inline constexpr std::string_view kFlagsTag = "flags";
enum ErrKind : int {
  ErrHelp = 1,           // help was asked for; the text is the usage
  ErrUnknownFlag,        // an option not in the table
  ErrNoArgumentForBool,  // a switch given "=value"
  ErrMarshal,            // an environment value that is no bool
  ErrExpectedArgument,   // an option that needs a value was given none
};
// Whether parsing ended in a way that is no failure of the program: help.
bool isQuiet(const Error& e);

// Looks an environment variable up; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
EnvLookup processEnv();

// The usage text, without a final line break (the printer adds it).
std::string usage(std::string_view prog);

// Parses `args` (without the program name) and then the environment
// fallbacks. Every error has been printed when this returns, and so has a
// note for each word the parser ignored that the user likely meant as a
// value ("the word '/x.conf' after -c is ignored; write -c=/x.conf").
Result<Args> parseArgs(std::string_view prog, std::span<const std::string> args, const EnvLookup& env,
                       std::ostream& out, std::ostream& err);

}  // namespace ostrell::cli
