/*
 * Sends log lines to the local syslog socket, over a separate connection for each severity.
 * setup() dials all of them through dial(), which finds out whether the socket takes datagrams or
 * a stream. write() picks the connection by severity and, when sending fails, dials that one again
 * and repeats the line once.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/quote.h"
#include "log/targets.h"

namespace ostrell::log {

namespace {
constexpr int kFacilityUser = 1;
}

SyslogTarget::SyslogTarget(std::string socketPath, bool debug, std::string prefix)
    : path_(std::move(socketPath)), debug_(debug), prefix_(std::move(prefix)) {}

Result<SyslogTarget::Conn> SyslogTarget::dial() const {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path_.empty() || path_.size() >= sizeof addr.sun_path) return fail("syslog socket path too long: " + path_);
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  // /dev/log is a datagram socket on most systems and a stream socket on some.
  int err = 0;
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fail(errnoError("socket", path_, errno));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      return Conn{std::move(fd), type == SOCK_STREAM};
    }
    err = errno;
    // EPROTOTYPE means the socket at the path is of the other type, so the stream attempt is worth
    // making. Another error, such as a missing path, would only come back again.
    if (err != EPROTOTYPE) break;
  }
  return fail(errnoError("dial unix", path_, err));
}

Result<> SyslogTarget::setup() {
  for (auto& c : conns_) {
    auto conn = dial();
    if (!conn) {
      // Set-up is all or nothing: connections already made are closed before the error is
      // returned.
      shutdown();
      return fail(conn.error());
    }
    c = std::move(*conn);
  }
  return {};
}

std::string SyslogTarget::line(Severity sev, std::string_view text) const {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
  // The number in front is facility times 8 plus severity: Error (3) gives 1 * 8 + 3, so "<11>".
  return fmt::format("<{}>{} {}[{}]: {}", kFacilityUser * 8 + static_cast<int>(sev), stamp, prefix_, ::getpid(), text);
}

void SyslogTarget::write(Severity sev, const std::source_location&, std::string_view text) {
  if (sev == Severity::Debug && !debug_) return;
  const auto i = static_cast<size_t>(sev);
  // A negative severity turns into a huge size_t, so this one test covers both ends of the range.
  if (i >= conns_.size()) return;
  // Read on a terminal in the end (`tail -f /var/log/syslog`).
  std::string msg = line(sev, escapeControls(text, KeepControls::Tab));
  // One reconnect, for a syslog daemon that restarted since set-up.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Conn& c = conns_[i];
    if (c.fd.valid()) {
      // Worked out anew on each attempt, since a redial may change the socket type.
      const std::string& out = c.stream && !msg.ends_with('\n') ? msg + '\n' : msg;
      ssize_t n;
      do {
        n = ::send(c.fd.get(), out.data(), out.size(), MSG_NOSIGNAL);
      } while (n < 0 && errno == EINTR);
      if (n >= 0 && static_cast<size_t>(n) == out.size()) return;
      if (n >= 0 && c.stream && writeAll(c.fd.get(), out.data() + n, out.size() - static_cast<size_t>(n))) return;
    }
    // Also reached when an earlier redial left no connection, so each later line of this severity
    // tries again. After a second failed send the line is dropped, but a new connection stays for
    // the next.
    auto conn = dial();
    if (!conn) {
      c.fd.reset();
      return;
    }
    c = std::move(*conn);
  }
}

// Call it after the last write: write() dials again when it finds a connection closed.
void SyslogTarget::shutdown() {
  for (auto& c : conns_) c.fd.reset();
}

}  // namespace ostrell::log
