// `ostrell --run=NAME`: one check, once, now.

#include "cli/tools.h"

namespace ostrell::cli {

int runOnce(const Args&, std::ostream&, std::ostream& err) {
  err << "--run is not available yet\n";
  return 1;
}

}  // namespace ostrell::cli
