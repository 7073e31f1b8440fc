/*
 * Runs a real script through runAndReport and compares the one warning logged for its standard
 * error with the expected text.
 */
#include "run/one_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fstream>
#include <string>

#include "support/captured_log.h"
#include "support/temp_dir.h"

namespace ostrell::exec {
namespace {

using log::Severity;
using ostrell::testing::TempDir;

// The warning for a check's standard error: whole up to 4 KiB, beyond that
// cut between two characters, with the count of bytes left out.
TEST(OneRunStderr, LoggedUpTo4KiBCutBetweenCharactersWithTheRestCounted) {
  const std::string euro = "\xe2\x82\xac";
  const std::string eAcute = "\xc3\xa9";
  static const std::string head = "daemon.CheckConfig.Run: Command 'noisy' gave following STDERR: ";
  // A cut never splits a character. 4095 letters, a two-byte character and "bbb" make 4100 bytes;
  // byte 4096 would fall inside the character, so the cut moves back to 4095 and 5 bytes are
  // counted as left out. Bytes that form no character, such as 0xff, do not move the cut.
  const struct {
    std::string err;
    std::string logged;  // the text after the head
  } cases[] = {
      {"oops", "oops"},
      {std::string(4096, 'a'), std::string(4096, 'a')},
      {std::string(4094, 'a') + eAcute, std::string(4094, 'a') + eAcute},
      {std::string(4097, 'a'), std::string(4096, 'a') + " \u2026 (1 more bytes not logged)"},
      {std::string(4095, 'a') + eAcute + "bbb", std::string(4095, 'a') + " \u2026 (5 more bytes not logged)"},
      {std::string(4094, 'a') + euro + "b", std::string(4094, 'a') + " \u2026 (4 more bytes not logged)"},
      {std::string(4093, 'a') + euro + "b", std::string(4093, 'a') + euro + " \u2026 (1 more bytes not logged)"},
      {std::string(4095, 'a') + "\xff\xfe", std::string(4095, 'a') + "\xff" + " \u2026 (1 more bytes not logged)"},
      {std::string(1 << 20, 'z'), std::string(4096, 'z') + " \u2026 (1044480 more bytes not logged)"},
  };
  TempDir dir;
  const std::string script = dir.path() + "/noisy";
  {
    std::ofstream s(script);
    // The script copies a file named after itself, so the bytes of each case, invalid ones
    // included, never pass through shell quoting.
    s << "#!/bin/sh\ncat \"$0.err\" >&2\n";
  }
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  config::CheckConfig c;
  c.Name = "noisy";
  c.Executable = script;
  c.CheckType = "service";
  c.NscaConfig = std::make_shared<config::NscaNgConfig>();  // what set-up gives a check
  for (const auto& k : cases) {
    {
      std::ofstream e(script + ".err", std::ios::binary | std::ios::trunc);
      e << k.err;
    }
    // A new logger for each case keeps the warnings of earlier cases out of the count below.
    log::Logger logger{false};
    auto* cap = testing::captureLog(logger);
    asio::io_context io;
    OneRun rec;
    const ProcessDesc d = Cmd(c, std::nullopt);
    asio::co_spawn(io, runAndReport(c, d, false, logger, false, rec), asio::detached);
    // Returns once the context has no work left, so the run is over before the captured lines are
    // read and the locals go away.
    io.run();
    std::vector<std::string> warnings;
    for (const auto& l : cap->lines())
      if (l.sev == Severity::Warning) warnings.push_back(l.text);
    ASSERT_EQ(warnings.size(), 1u) << k.err.size();
    EXPECT_EQ(warnings[0], head + k.logged) << k.err.size();
  }
}

}  // namespace
}  // namespace ostrell::exec
