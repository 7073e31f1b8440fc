#pragma once
// The names of a result's state, the one table of them: the result lines
// carry the number, operators read the name (`--run`, `ostrell status`,
// the health result's output).

#include <cstdint>
#include <string_view>

namespace ostrell {

// "OK", "WARNING", "CRITICAL", "UNKNOWN" for a service; "UP", "DOWN",
// "UNREACHABLE" for a host; empty for a number outside them.
constexpr std::string_view resultStateName(bool host, uint8_t state) {
  constexpr std::string_view kService[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
  constexpr std::string_view kHost[] = {"UP", "DOWN", "UNREACHABLE"};
  if (host) return state < 3 ? kHost[state] : std::string_view{};
  return state < 4 ? kService[state] : std::string_view{};
}

}  // namespace ostrell
