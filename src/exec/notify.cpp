/*
 * Sends a service state text as one datagram to the Unix socket named in NOTIFY_SOCKET, as
 * systemd's notify protocol expects. False means no address and nothing sent; true means the
 * kernel took the datagram.
 */
#include "exec/notify.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/unique_fd.h"

namespace ostrell::exec {

namespace {
Error dialError(std::string_view addr, std::string_view op, int e) {
  return Error(fmt::format("dial unixgram {}: {}: {}", addr, op, errnoText(e)), "errno", e);
}
}  // namespace

Result<bool> sdNotify(std::string_view state) {
  const char* addr = std::getenv("NOTIFY_SOCKET");
  if (addr == nullptr || *addr == '\0') return false;
  return sdNotifyTo(addr, state);
}

Result<bool> sdNotifyTo(std::string_view addr, std::string_view state) {
  if (addr.empty()) return false;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // One byte stays free for the terminating NUL of a path.
  if (addr.size() >= sizeof(sa.sun_path)) return fail(dialError(addr, "connect", ENAMETOOLONG));
  std::memcpy(sa.sun_path, addr.data(), addr.size());
  if (sa.sun_path[0] == '@') sa.sun_path[0] = '\0';
  // A leading "@" marks an abstract name, where each byte counts, so no NUL is added: "@ab" has 3
  // bytes, "/ab" has 4.
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + addr.size() + (sa.sun_path[0] ? 1 : 0));

  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(dialError(addr, "socket", errno));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0) return fail(dialError(addr, "connect", errno));
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns a SIGPIPE into an error return.
    n = ::send(fd.get(), state.data(), state.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(Error(fmt::format("write unixgram {}: {}", addr, errnoText(errno)), "errno", errno));
  return true;
}

}  // namespace ostrell::exec
