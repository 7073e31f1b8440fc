#pragma once
// The spool's queues are per destination (nsca/destination.h).

#include "nsca/destination.h"

namespace ostrell::spool {

using Dest = nsca::Dest;
using Credentials = nsca::Credentials;

}  // namespace ostrell::spool
