#pragma once
// The signal lists of the agent.

#include <array>
#include <csignal>
#include <string_view>

namespace ostrell {

inline constexpr std::array<int, 3> stopSigs{SIGQUIT, SIGINT, SIGTERM};
inline constexpr std::array<int, 4> reloadSigs{SIGHUP, SIGQUIT, SIGINT, SIGTERM};

inline bool isStopSig(int s) { return s == SIGQUIT || s == SIGINT || s == SIGTERM; }

// The signal's description as the agent logs it: "hangup", "quit", "interrupt", "terminated".
std::string_view sigName(int s);

// Whether systemd runs the system, recorded once at process start.
bool isSystemd();
void recordIsSystemd();  // called first thing by main; tests may call it again

}  // namespace ostrell
