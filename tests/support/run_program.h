#pragma once
// Runs a program to its end, for tests: standard input from /dev/null, both
// outputs captured through files in a directory of its own, a time limit
// after which the program is killed (by its PID).

#include <chrono>
#include <string>
#include <vector>

namespace ostrell::testing {

struct ProgramRun {
  std::vector<std::string> argv;      // argv[0] is the path of the program
  std::vector<std::string> env = {};  // empty: our own environment
  std::string cwd = {};               // empty: our own working directory
  std::chrono::seconds limit{30};
};

struct ProgramOutcome {
  int status = -1;  // the exit status, or 128 + the signal; -1: not started
  std::string out, err;
};

ProgramOutcome runProgram(const ProgramRun& run);

}  // namespace ostrell::testing
