#pragma once
// The agent's units as the systemd manager on the system D-Bus sees them.
// Every operation opens its own private bus connection and closes it before
// returning, so the functions are safe to call from several threads at once.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrell::install {

// The agent's unit names, in install order.
inline constexpr std::array<std::string_view, 2> sysdUnits{"ostrell", "ostrell-debug"};

struct svcState {
  std::string Name;        // with the ".service" suffix
  bool IsRunning = false;  // SubState is exactly "running"
  bool IsEnabled = false;  // UnitFileState is exactly "enabled"
  // Every property of org.freedesktop.systemd1.Unit in text form: strings as
  // they are, numbers in decimal, booleans as "true"/"false"; containers as
  // their D-Bus signature in brackets ("[as]").
  std::map<std::string, std::string> fullState;
};

// The state of one unit; none when systemd does not know the unit.
Result<std::optional<svcState>> getServiceState(std::string_view name);

// The states of every unit of sysdUnits, queried concurrently, keyed by the
// suffixed name. On failures the error joins every failure's text.
Result<std::map<std::string, svcState>> getStates();

// Queue stop (start) jobs in mode "replace", in list order; the first failure
// ends the loop. The jobs' ends are not awaited. An empty list does nothing.
Result<> stopServices(const std::vector<svcState>& states);
Result<> startServices(const std::vector<svcState>& states);

// Makes the manager reload its unit files.
Result<> reloadSystemd();

// Whether the unit still has a process to stop: active, reloading or
// deactivating (read from ActiveState, else from SubState).
bool stillActive(const svcState& s);

}  // namespace ostrell::install
