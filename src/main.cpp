// The entry point: wiring only. Start-up logic lives in cli/dispatch.

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "base/signals.h"
#include "cli/dispatch.h"
#include "cli/tools.h"
#include "config/config.h"
#include "install/install.h"
#include "log/get_log.h"
#include "process/spawn.h"
#include "schedule/supervisor.h"

int main(int argc, char** argv) {
  // Recorded before anything else can change what the process sees.
  ostrell::recordIsSystemd();

  std::string prog = argc > 0 && argv[0] ? argv[0] : "ostrell";
  if (auto slash = prog.rfind('/'); slash != std::string::npos) prog.erase(0, slash + 1);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  const ostrell::cli::Actions actions{
      .install = ostrell::install::Install,
      .uninstall = ostrell::install::Uninstall,
      .getLog = ostrell::log::getLog,
      .runAgent = [](const ostrell::cli::Args& a, ostrell::log::Logger& log) -> ostrell::Result<> {
        ostrell::exec::raiseNoFileLimit();
        auto queues = ostrell::exec::setupOS();
        auto conf = ostrell::config::NewConfig(a.Conf, a.EnableKeylog, log);
        if (!conf) return ostrell::fail(conf.error());
        return ostrell::exec::Run(std::move(*conf), log, std::move(queues));
      },
      .testConfig = ostrell::cli::testConfig,
      .runOnce = ostrell::cli::runOnce,
      .status = ostrell::cli::showStatus,
      .exportObjects = ostrell::cli::exportObjects,
  };
  try {
    return ostrell::cli::dispatch(prog, args, ostrell::cli::processEnv(), actions, std::cout, std::cerr);
  } catch (const std::exception& e) {
    // Every layer returns its errors as values; this only keeps a stray
    // library exception from ending the process without a word.
    std::cerr << ostrell::cli::fatalLine(ostrell::Error(e.what())) << std::flush;
    return 1;
  }
}
