#pragma once
// Writing a whole log record to a descriptor.

#include <cstddef>

namespace ostrell::log {

// Writes all of `data`, retrying interrupted and short writes a bounded
// number of times. Returns false when the line could not be delivered.
bool writeAll(int fd, const char* data, size_t len);

}  // namespace ostrell::log
