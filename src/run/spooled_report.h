#pragma once
// A check's report when the agent has a spool: the finished result line is
// made first, so that a result whose session fails is queued exactly as it
// would have been sent, original time stamp included. While anything waits
// for the destination, the result queues behind it instead of overtaking.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "config/check_config.h"
#include "log/logger.h"
#include "deliver/spool.h"

namespace ostrell::nsca {
class Client;
}

namespace ostrell::exec {

// What became of a finished result, for `ostrell status` and the health
// result. `sessionFailed`: a session was tried and failed (a connect, the
// handshake, a reply), as opposed to a result queued behind others or
// refused on its merits.
enum class Outcome { None, NotSent, Delivered, Refused, Queued, Lost };
struct Delivery {
  Outcome outcome = Outcome::None;
  bool sessionFailed = false;
};
// "delivered", "refused", "queued", "lost", "not sent"; empty for None.
std::string_view outcomeText(Outcome o);

// The end of a report's session once its push is answered, with a spool or
// without: the warning for a push the server did not acknowledge, then QUIT.
asio::awaitable<Result<>> endReport(const config::CheckConfig& c, nsca::Client& session, bool acked, log::Logger& log);

// Reports the finished result line of one judged run. Success when the
// result reached the server or the queue behind earlier ones; else the
// report's error, which is logged (a result refused by the server is
// dropped, any other failure queues it). `done` says which. Loop thread only.
asio::awaitable<Result<>> reportSpooled(const config::CheckConfig& c, std::string line, bool keylog, log::Logger& log,
                                        spool::Spool& sp, Delivery& done);

// The spool's destination and credentials for a check's NSCA-NG settings.
spool::Dest destOf(const config::NscaNgConfig& nc);
spool::Credentials credsOf(const config::NscaNgConfig& nc, bool keylog);

}  // namespace ostrell::exec
