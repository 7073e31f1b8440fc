#pragma once
// Runs one process description on a loop of the test's own.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <optional>

#include "process/spawn.h"

namespace ostrell::testing {

// The process's result; gives up (and fails the test) after a minute.
inline exec::ProcessResult runProcessHere(const exec::ProcessDesc& d) {
  asio::io_context ctx;
  std::optional<exec::ProcessResult> res;
  asio::co_spawn(ctx, exec::runProcess(ctx.get_executor(), d), [&](std::exception_ptr e, exec::ProcessResult r) {
    EXPECT_FALSE(e);
    res = std::move(r);
  });
  ctx.run_for(std::chrono::seconds(60));
  EXPECT_TRUE(res.has_value()) << "process did not end in time: " << exec::describe(d);
  return res.value_or(exec::ProcessResult{});
}

}  // namespace ostrell::testing
