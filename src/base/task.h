#pragma once
// Starting a coroutine so that its end is always seen: an exception that
// escapes it goes to the caller's error sink with its text, and the caller's
// completion runs however the task ended. No task of the agent ends unseen.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <functional>
#include <string>

#include "base/error.h"

namespace ostrell {

// Where a task's failure is told; the layers above log it.
using ErrorSink = std::function<void(const Error&)>;

// `sink` gets the failure of a task that throws, then `onEnd` gets the
// task's end (the same failure, or success when it returned). An empty
// `sink` is for a task whose failure has nobody to tell.
void spawnTask(asio::any_io_executor ex, std::string name, ErrorSink sink, asio::awaitable<void> task,
               std::function<void(Result<>)> onEnd = {});

}  // namespace ostrell
