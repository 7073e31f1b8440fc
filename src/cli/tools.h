#pragma once
// The operators' tools: `-t` loads the configuration and every check
// definition as a start would and reports every problem; `--run=NAME` runs
// one check once, now, and shows what the agent would send. Neither writes
// a file; both end the process with the status they return.

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/options.h"
#include "log/logger.h"

namespace ostrell::cli {

// Exit 0 when the configuration is valid and every definition loads.
int testConfig(const Args& args, std::ostream& out, std::ostream& err);

// Exit 0 when the result was produced and (without DryRun) accepted.
int runOnce(const Args& args, std::ostream& out, std::ostream& err);

// `status`: asks the running agent over its control socket and prints the
// answer. Exit 0 when the agent answered, 1 (naming the socket) when it
// could not be reached or refused the request.
int showStatus(const Args& args, std::ostream& out, std::ostream& err);

// `export [NAME...]`: loads as -t does and prints the monitoring core's
// objects for the checks on `out`; problems and the objects a format cannot
// name go to `err`, one line each. Exit 0 when everything was printed, 1
// when anything was left out or did not load.
int exportObjects(const Args& args, std::ostream& out, std::ostream& err);

// The tools' logger: lines in the log-file form on standard error. With
// `quiet` nothing is written (the tool prints its own report).
std::unique_ptr<log::Logger> toolLog(bool debug, bool quiet);

// One line per line of `e`, each naming `path` unless it already starts with it.
std::vector<std::string> problemLines(const std::string& path, const Error& e);

}  // namespace ostrell::cli
