/*
 * Joins a program's path and its arguments into plain, unquoted text.
 */
#include "process/process_desc.h"

namespace ostrell::exec {

std::string describe(const ProcessDesc& d) {
  std::string out = d.path;
  // Starts at 1 because path already stands in for argv[0].
  for (size_t i = 1; i < d.argv.size(); ++i) {
    out += ' ';
    out += d.argv[i];
  }
  return out;
}

}  // namespace ostrell::exec
