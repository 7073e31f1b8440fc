#pragma once
// The text of a cgroup limit, in a check definition or the agent file's
// [Cgroups] table: a memory size and a share of CPU.

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace ostrell::config {

// A memory limit: a byte size ("64MiB", "1GB", "1048576"), at least 1 MiB
// (a check cannot start below that).
Result<uint64_t> parseMemoryMax(std::string_view text);

// A share of one CPU: "0.5" is half of one, "50%" the same, "2" two whole
// CPUs; more than 0 and at most 1024.
Result<double> parseCpuMax(std::string_view text);

// A process count: at least 1.
Result<int64_t> checkPidsMax(int64_t n);

}  // namespace ostrell::config
