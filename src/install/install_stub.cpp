// Placeholder until service installation lands; replaced by the real code.
#include "install/install.h"

namespace ostrell::install {
MaybeError Install() { return Error("service installation is not available in this build"); }
MaybeError Uninstall() { return Error("service removal is not available in this build"); }
}  // namespace ostrell::install
