/*
 * Brings the executable and the unit files in line with the running program and its built-in data,
 * or takes the units away again. Install stops the running units and waits for their end, replaces
 * only what differs, reloads systemd if a unit file changed, and finally starts the units it had
 * stopped. Uninstall stops the units, deletes their files and reloads systemd; it leaves the
 * executable in place. Both return at the first error, so later steps can count on the earlier
 * ones having succeeded.
 */
#include "install/install.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/paths.h"
#include "base/signals.h"
#include "base/users.h"
#include "install/cksum.h"
#include "install/files.h"
#include "install/units.h"
#include "log/logger.h"
#include "unit_data.h"

namespace ostrell::install {

namespace {

constexpr const char* kTarget = "/usr/local/bin/ostrell";
constexpr const char* kUnitDir = "/etc/systemd/system";
constexpr mode_t kExeMode = 0755;
constexpr mode_t kUnitMode = 0644;
// How long stopped units may take to end before the files are replaced; the
// agent finishes its check runs in progress before it stops.
constexpr std::chrono::seconds kStopWait{30};
constexpr std::chrono::milliseconds kStopPoll{100};

// One progress line on standard error, as the plain process logger writes it.
template <class... A>
void progress(fmt::format_string<A...> f, A&&... a) {
  std::string line = log::localStamp() + " " + fmt::format(f, std::forward<A>(a)...) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

Result<> needAdmin() {
  auto self = users::current();
  if (!self) return fail(self.error());
  if (self->uid != 0) return fail(ErrNeedAdmin());
  return {};
}

// For "ostrell" this gives "/etc/systemd/system/ostrell.service".
std::string unitFile(std::string_view n) { return std::string(kUnitDir) + "/" + std::string(n) + ".service"; }

// Waits, bounded, until every stopped unit has ended, so the old agent is
// gone before its files are replaced and the units are started again.
Result<> waitStopped(const std::vector<svcState>& stopped) {
  // One deadline covers the whole list, so several slow units together get 30 seconds, not 30
  // each.
  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  // A second bound, counted per unit: 30 s / 100 ms + 1 = 301 polls.
  const int maxPolls = static_cast<int>(kStopWait / kStopPoll) + 1;
  for (const auto& s : stopped) {
    for (int i = 0;; ++i) {
      auto st = getServiceState(s.Name);
      if (!st) return fail(st.error());
      // A unit systemd no longer knows counts as ended, like one that is no longer active.
      if (!*st || !stillActive(**st)) break;
      if (i >= maxPolls || std::chrono::steady_clock::now() >= deadline)
        return fail(fmt::format("{} did not stop within {}s; nothing was replaced, run the install again", s.Name,
                                kStopWait.count()));
      std::this_thread::sleep_for(kStopPoll);
    }
  }
  return {};
}

}  // namespace

Error ErrNeedAdmin() {
  return Error("must be running as root/administrator to install the service", "install.needadmin");
}

Error ErrNoSystemd() { return Error("systemd does not run this system; nothing was installed", "install.nosystemd"); }

Result<> Install() {
  auto self = selfExe();
  if (!self) return fail(self.error());
  if (auto r = needAdmin(); !r) return r;
  progress("Installing Ostrell...");
  if (!isSystemd()) {
    progress("Ostrell installation is only supported on systemd Linux. Ostrell will not be installed.");
    // Nothing was installed, and the exit status must say so to a script.
    return fail(ErrNoSystemd());
  }
  progress("Installation supported.");
  auto program = paths::canonicalise(*self);
  if (!program) return fail(program.error());

  progress("Checking for existing service installation...");
  auto states = getStates();
  if (!states) return fail(states.error());
  // Remembers which units ran before the update; the same list is used for stopping, waiting and
  // the restart at the end.
  std::vector<svcState> running;
  for (const auto& [name, st] : *states)
    if (st.IsRunning) running.push_back(st);
  if (!running.empty()) {
    progress("Running services found. Stopping services...");
    if (auto r = stopServices(running); !r) return r;
    if (auto r = waitStopped(running); !r) return r;
  } else {
    progress("No relevant running services found.");
  }

  auto target = paths::canonicalise(kTarget);
  if (!target) return fail(target.error());
  auto targetExists = paths::exists(*target);
  if (!targetExists) return fail(targetExists.error());
  // Stays false when there is no target yet, so a first installation takes the same copy path as a
  // changed executable.
  bool sameExe = false;
  if (*targetExists) {
    progress("Binary executable found at '{}'. Comparing against '{}'...", *target, *program);
    CksumFilePath a(*program), b(*target);
    auto eq = fileCompare({&a, &b});
    if (!eq) return fail(eq.error());
    sameExe = *eq;
    if (sameExe) progress("'{}' matches '{}'. Skipping executable replace.", *target, *program);
  }
  if (!sameExe) {
    // Copies the program that is running now, so installing a new release means running Install
    // from the new executable.
    auto bytes = paths::readFile(*program);
    if (!bytes) return fail(bytes.error());
    if (auto r = replaceFile(*target, *bytes, kExeMode); !r) return r;
    if (auto r = relabel(paths::dir(*target)); !r) return r;
    progress("Installed '{}' at '{}'.", *program, *target);
  }

  bool mustReload = false;
  for (auto n : sysdUnits) {
    std::string f = unitFile(n);
    progress("Checking '{}' for match/existence.", f);
    auto path = paths::canonicalise(f);
    if (!path) return fail(path.error());
    auto fileExists = paths::exists(*path);
    if (!fileExists) return fail(fileExists.error());
    // The lookup key for "ostrell" is "_extras/ostrell.service". A missing entry ends the
    // installation before this unit's file is touched.
    auto builtIn = unit_data("_extras/" + std::string(n) + ".service");
    if (!builtIn) return fail("built-in unit file _extras/" + std::string(n) + ".service is missing");
    if (*fileExists) {
      progress("Service '{}' exists.", n);
      // The wanted content comes from memory and the present one from disk; both go through the
      // same digest comparison.
      CksumFile want{std::string(*builtIn)};
      CksumFilePath have(*path);
      auto eq = fileCompare({&want, &have});
      if (!eq) return fail(eq.error());
      if (*eq) {
        progress("Service '{}' matches; not replacing.", n);
        // Leaves mustReload as it is, so a run in which every unit file matches does not reload
        // systemd.
        continue;
      }
      progress("Updating service '{}'.", n);
    }
    if (auto r = replaceFile(*path, *builtIn, kUnitMode); !r) return r;
    if (auto r = relabel(paths::dir(*path)); !r) return r;
    progress("Service '{}' updated.", n);
    mustReload = true;
  }

  // The reload must precede the start below; otherwise systemd would start the units from the
  // definitions it had loaded before.
  if (mustReload) {
    if (auto r = reloadSystemd(); !r) return r;
  }
  // Only units that were running at the beginning are started. After a first installation, or when
  // they had been stopped by hand, they stay stopped.
  if (!running.empty()) {
    if (auto r = startServices(running); !r) return r;
  }
  progress("Ostrell installed/updated.");
  return {};
}

Result<> Uninstall() {
  if (auto r = needAdmin(); !r) return r;
  progress("Uninstalling Ostrell...");
  if (!isSystemd()) {
    progress("Ostrell uninstallation is only supported on systemd Linux. Ostrell will not be uninstalled.");
    // Success, unlike in Install: without systemd the requested end state already holds.
    return {};
  }
  auto states = getStates();
  if (!states) return fail(states.error());
  // Unlike the list in Install, this one is not limited to running units: a loaded but inactive
  // unit is also sent a stop job.
  std::vector<svcState> toStop;
  for (const auto& [name, st] : *states) {
    // systemd refuses to stop a unit it has no file for and that is not
    // running ("Unit ... not loaded."); there is nothing to stop there, and
    // asking would make a second uninstall fail.
    auto load = st.fullState.find("LoadState");
    if (load != st.fullState.end() && load->second == "not-found" && !stillActive(st)) continue;
    toStop.push_back(st);
  }
  if (auto r = stopServices(toStop); !r) return r;

  bool mustReload = false;
  for (auto n : sysdUnits) {
    auto path = paths::canonicalise(unitFile(n));
    if (!path) return fail(path.error());
    auto fileExists = paths::exists(*path);
    if (!fileExists) return fail(fileExists.error());
    // An absent file is no error, so Uninstall can be repeated, and with no file removed the
    // reload is skipped too.
    if (!*fileExists) continue;
    if (::unlink(path->c_str()) != 0) return fail(errnoError("remove", *path, errno));
    mustReload = true;
  }
  if (mustReload) {
    if (auto r = reloadSystemd(); !r) return r;
  }
  progress("Ostrell uninstalled.");
  return {};
}

}  // namespace ostrell::install
