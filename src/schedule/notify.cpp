#include "schedule/notify.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/unique_fd.h"
#include "base/utf8.h"

namespace ostrell::exec {

namespace {
Error dialError(std::string_view addr, std::string_view op, int e) {
  return Error(fmt::format("dial unixgram {}: {}: {}", addr, op, errnoText(e)), "errno", e);
}
// A variable's value as a positive decimal number; nullopt when it is anything else.
std::optional<uint64_t> positive(std::string_view v) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n == 0) return std::nullopt;
  return n;
}

// Values come from the environment, so only a bounded part of one is quoted.
std::string quoted(std::string_view v) { return fmt::format("'{}'", utf8::excerpt(v, 64)); }
}  // namespace

Result<std::optional<std::chrono::microseconds>> watchdogTimeout() {
  const char* usec = std::getenv("WATCHDOG_USEC");
  if (usec == nullptr || *usec == '\0') return std::nullopt;
  if (const char* pid = std::getenv("WATCHDOG_PID"); pid != nullptr && *pid != '\0') {
    auto n = positive(pid);
    if (!n) return fail(fmt::format("WATCHDOG_PID {} is not a process ID", quoted(pid)));
    // The watchdog belongs to another process, which handed on its environment.
    if (*n != static_cast<uint64_t>(::getpid())) return std::nullopt;
  }
  auto n = positive(usec);
  // systemd's "infinity" is the largest value; no period is that long.
  if (!n || *n == UINT64_MAX)
    return fail(fmt::format("WATCHDOG_USEC {} is not a number of microseconds", quoted(usec)));
  // Far beyond any watchdog a service manager sets, and short of overflowing a clock.
  constexpr uint64_t kLongest = 365ull * 24 * 3600 * 1000 * 1000;
  return std::chrono::microseconds(static_cast<int64_t>(std::min(*n, kLongest)));
}

Result<bool> sdNotify(std::string_view state) {
  const char* addr = std::getenv("NOTIFY_SOCKET");
  if (addr == nullptr || *addr == '\0') return false;
  return sdNotifyTo(addr, state);
}

Result<bool> sdNotifyTo(std::string_view addr, std::string_view state) {
  if (addr.empty()) return false;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (addr.size() >= sizeof(sa.sun_path)) return fail(dialError(addr, "connect", ENAMETOOLONG));
  std::memcpy(sa.sun_path, addr.data(), addr.size());
  if (sa.sun_path[0] == '@') sa.sun_path[0] = '\0';
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + addr.size() + (sa.sun_path[0] ? 1 : 0));

  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(dialError(addr, "socket", errno));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0) return fail(dialError(addr, "connect", errno));
  ssize_t n;
  do {
    n = ::send(fd.get(), state.data(), state.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(Error(fmt::format("write unixgram {}: {}", addr, errnoText(errno)), "errno", errno));
  return true;
}

}  // namespace ostrell::exec
