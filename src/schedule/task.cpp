/*
 * Starts a coroutine detached and turns an exception that escapes it into text for the log and an
 * Error for the caller's completion.
 */
#include "schedule/task.h"

#include <asio/co_spawn.hpp>

namespace ostrell::exec {

namespace {

std::string exceptionText(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

void spawnTask(asio::any_io_executor ex, std::string name, log::Logger& log, asio::awaitable<void> task,
               std::function<void(MaybeError)> onEnd) {
  asio::co_spawn(ex, std::move(task), [name = std::move(name), &log, onEnd = std::move(onEnd)](std::exception_ptr ep) {
    MaybeError failure;
    if (ep) {
      failure = Error(fmt::format("task '{}' ended with an exception: {}", name, exceptionText(ep)));
      log.error("daemon.Config.Run: {}", failure->text());
    }
    // The log line is written first, since the failure is moved away here.
    if (onEnd) onEnd(std::move(failure));
  });
}

}  // namespace ostrell::exec
