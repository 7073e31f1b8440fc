#pragma once
// Starting a coroutine so that its end is always seen: an exception that
// escapes it is logged at error level with its text, and the caller's
// completion runs however the task ended. No task of the agent ends unseen.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <exception>
#include <functional>
#include <string>

#include "base/error.h"
#include "log/logger.h"

namespace ostrell::exec {

// `onEnd` gets the task's failure (none when it returned). `log` must
// outlive the task.
void spawnTask(asio::any_io_executor ex, std::string name, log::Logger& log, asio::awaitable<void> task,
               std::function<void(MaybeError)> onEnd = {});

}  // namespace ostrell::exec
