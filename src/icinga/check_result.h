#pragma once
// The bodies of Icinga 2's API calls, built from plain records: a passive
// check result (`POST /v1/actions/process-check-result`) and the creation
// of a missing service or host (`PUT /v1/objects/services/HOST!NAME`). Pure
// functions, safe from any thread.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrell::icinga {

// One finished run as the core takes it.
struct CheckResult {
  std::string host;
  std::string service;  // empty: a host result
  int exitStatus = 0;   // a service's 0 to 3; a host's 0 (up) or 1 (down), see hostExitStatus
  std::string output;   // the plugin's whole output, performance data included
  std::string checkSource;
  double executionStart = 0;  // Unix seconds, from the run itself
  double executionEnd = 0;
  std::optional<int64_t> ttl;  // seconds; the caller's freshness
};

// A host's exit status as the NSCA-NG host line has it: 0 up, 1 down, any
// other code unreachable (2), which `unreachableAsDown` reports as down
// since Icinga 2 refuses 2 for a host ("Invalid 'exit_status' for Host");
// a run its timeout ended is down.
int hostExitStatus(int64_t returnCode, bool timedOut, bool unreachableAsDown);
// A service's: 0 to 3 as they are, anything else unknown (3); a run its
// timeout ended is unknown.
int serviceExitStatus(int64_t returnCode, bool timedOut);

// A plugin's output taken apart by the plugin rules: on each line, what
// follows its first '|' is performance data; the rest of the lines, their
// trailing blanks off, is the output (first line and long text).
struct SplitOutput {
  std::string text;
  std::vector<std::string> perfdata;  // one metric each: "'a b'=1;2;3;0;10"
};
SplitOutput splitOutput(std::string_view output);
// Performance data split at blanks outside single quotes (a label may
// hold blanks: 'free space'=10%); empty items dropped.
std::vector<std::string> splitPerfdata(std::string_view perf);

// The object's name as the API's URLs and bodies write it: "HOST!SERVICE",
// or the host's name alone.
std::string objectName(const CheckResult& r);

// The body of process-check-result: the object by name ("service":
// "HOST!NAME" or "host": "HOST", with its "type"), so no filter text is made
// of outside names.
nlohmann::json checkResultBody(const CheckResult& r);
// The body of an object creation from `templates`, with `attrs` beside.
nlohmann::json createBody(const std::vector<std::string>& templates, const nlohmann::json& attrs);

// JSON text for the wire: output that is not UTF-8 has its bad bytes
// replaced (U+FFFD) rather than failing the request.
std::string wireText(const nlohmann::json& j);

}  // namespace ostrell::icinga
