#pragma once
// A check's report: its finished result line handed to the delivery layer
// (deliver/router.h), and what became of it logged under the check's name.
// The line is made before it is handed over, so a result that waits in the
// spool goes out later exactly as it would have gone now, time stamp
// included.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "config/check_config.h"
#include "config/config.h"
#include "deliver/router.h"
#include "log/logger.h"

namespace ostrell::exec {

// Reports the finished result line of one judged run through `router`
// and logs what became of it (`done`, as the router tells it). Success when
// the result reached the server or the spool behind earlier ones; else the
// report's error (a result refused by the server is dropped; any other
// failure queues it when there is a spool, and loses it when there is none).
// Loop thread only.
asio::awaitable<Result<>> reportLine(const config::CheckConfig& c, std::string line, bool keylog, log::Logger& log,
                                     deliver::Router& router, deliver::Delivery& done);

// The destination and credentials for a check's NSCA-NG settings.
deliver::Dest destOf(const config::NscaNgConfig& nc);
deliver::SessionKey sessionKeyOf(const config::NscaNgConfig& nc, bool keylog);
// The destination and credentials for Icinga 2's API.
deliver::Dest apiDestOf(const config::Icinga2Config& ic);
deliver::SessionKey apiKeyOf(const config::Icinga2Config& ic);
// `CreateMissing`: what the objects of `conf`'s checks (and its health
// service) are created from when the core does not know them, with the
// attributes `ostrell export` declares; null without [Icinga2] or with
// CreateMissing off.
std::shared_ptr<const deliver::Creation> creationOf(const config::Config& conf);
// Where a check's results go: Icinga 2's API when the agent has [Icinga2],
// else its NSCA-NG servers.
deliver::Dest checkDest(const config::CheckConfig& c);
deliver::SessionKey checkKey(const config::CheckConfig& c, bool keylog);
// The delivery layer's settings for the agent's configuration.
deliver::Settings deliverySettings(const config::DeliveryConfig& d);

}  // namespace ostrell::exec
