/*
 * Sends log lines to the systemd journal as datagrams in its native field format. A write builds
 * the whole entry first, then sends it through the unconnected socket that setup() opened, naming
 * the path on each send. When the kernel finds the datagram too big or lacks buffer space for it,
 * the same bytes go into a sealed memory file whose descriptor is passed over that socket. The
 * file and syslog targets share writeAll, which fills that memory file here.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "base/quote.h"
#include "log/targets.h"

namespace ostrell::log {

namespace {

// Fills `addr` for a socket path; false when the path does not fit.
bool unixAddr(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The path must leave room for the zero byte that memset put after it: with Linux's 108-byte
  // sun_path, 107 bytes is the longest that passes.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// A field in the native protocol: "KEY=value\n", or, when the value holds
// a line break, "KEY\n" + 64-bit little-endian length + value + "\n".
void appendField(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  if (value.find('\n') == std::string_view::npos) {
    out += '=';
    out += value;
  } else {
    out += '\n';
    uint64_t n = value.size();
    // Shifting writes the low byte first whatever the host's byte order: for "a\nb" the length is
    // 3, so the bytes are 03 and seven zeros.
    for (int i = 0; i < 8; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
    out += value;
  }
  out += '\n';
}

}  // namespace

// Interrupted, short and zero-length writes all use up the same 64 tries, so a descriptor that
// takes nothing cannot hold the caller forever. On false, part of the data may already be written.
bool writeAll(int fd, const char* data, size_t len) {
  for (int tries = 0; len > 0 && tries < 64; ++tries) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return len == 0;
}

JournalTarget::JournalTarget(std::string socketPath, bool debug, std::string prefix)
    : path_(std::move(socketPath)), debug_(debug), prefix_(std::move(prefix)) {}

Result<> JournalTarget::setup() {
  sockaddr_un addr;
  if (!unixAddr(path_, addr)) return fail("journal socket path too long: " + path_);
  // Nothing is connected here, so success does not show that a journal is listening. In return, a
  // journal that restarts on the same path needs no reconnect.
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errnoError("socket", path_, errno));
  sock_.reset(fd);
  return {};
}

std::string JournalTarget::entry(Severity sev, const std::source_location& loc, std::string_view text) const {
  std::string out;
  // Severity's values are the syslog levels, so the number goes out as it is: Error gives
  // "PRIORITY=3".
  appendField(out, "PRIORITY", std::to_string(static_cast<int>(sev)));
  // journalctl -a prints a message as it is, on a terminal.
  appendField(out, "MESSAGE", escapeControls(text, KeepControls::Tab));
  appendField(out, "SYSLOG_IDENTIFIER", prefix_);
  appendField(out, "SYSLOG_FACILITY", "1");
  if (debug_) {
    appendField(out, "CODE_FILE", sourceName(loc.file_name()));
    appendField(out, "CODE_LINE", std::to_string(loc.line()));
  }
  return out;
}

void JournalTarget::write(Severity sev, const std::source_location& loc, std::string_view text) {
  if (sev == Severity::Debug && !debug_) return;
  if (!sock_.valid()) return;
  const std::string payload = entry(sev, loc, text);
  sockaddr_un addr;
  if (!unixAddr(path_, addr)) return;
  iovec iov{const_cast<char*>(payload.data()), payload.size()};
  msghdr msg{};
  msg.msg_name = &addr;
  msg.msg_namelen = sizeof addr;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  for (int tries = 0; tries < 8; ++tries) {
    if (::sendmsg(sock_.get(), &msg, MSG_NOSIGNAL) >= 0) return;
    if (errno == EINTR) continue;
    if (errno == EMSGSIZE || errno == ENOBUFS) sendViaMemfd(payload);
    return;
  }
}

bool JournalTarget::sendViaMemfd(const std::string& payload) {
  UniqueFd mem(::memfd_create("journal-message", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!mem.valid()) return false;
  if (!writeAll(mem.get(), payload.data(), payload.size())) return false;
  // The journal only accepts a memfd that can no longer change.
  if (::fcntl(mem.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) < 0) return false;

  sockaddr_un addr;
  if (!unixAddr(path_, addr)) return false;
  // The alignment matters because CMSG_FIRSTHDR hands back a cmsghdr pointer into this buffer.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_name = &addr;
  msg.msg_namelen = sizeof addr;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  // The kernel gives the receiver its own reference to the file, so `mem` may close ours on
  // return.
  const int fd = mem.get();
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  for (int tries = 0; tries < 8; ++tries) {
    if (::sendmsg(sock_.get(), &msg, MSG_NOSIGNAL) >= 0) return true;
    if (errno != EINTR) return false;
  }
  return false;
}

void JournalTarget::shutdown() { sock_.reset(); }

}  // namespace ostrell::log
