/*
 * Starts a named coroutine on an executor and turns the way it ends into a value: an exception
 * becomes an error carrying the task's name.
 */
#include "base/task.h"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <exception>

namespace ostrell {

namespace {

// `ep` must not be null, as rethrow_exception requires.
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

void spawnTask(asio::any_io_executor ex, std::string name, ErrorSink sink, asio::awaitable<void> task,
               std::function<void(Result<>)> onEnd) {
  asio::co_spawn(ex, std::move(task),
                 [name = std::move(name), sink = std::move(sink), onEnd = std::move(onEnd)](std::exception_ptr ep) {
                   Result<> end;
                   if (ep) {
                     Error failure(fmt::format("task '{}' ended with an exception: {}", name, exceptionText(ep)));
                     // The sink comes first because the error is moved into `end` next. After a
                     // normal end only onEnd is called, with success.
                     if (sink) sink(failure);
                     end = fail(std::move(failure));
                   }
                   if (onEnd) onEnd(std::move(end));
                 });
}

}  // namespace ostrell
