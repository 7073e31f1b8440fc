#include "nsca/client.h"

#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/duration.h"
#include "nsca/lookup.h"
#include "nsca/tls.h"
#include "nsca/tls_socket.h"

// g++ 12 at -O2 inlines asio's awaitable frame allocation (its own aligned
// operator new, with a recycling cache) and then pairs it with the frame's
// sized operator delete, and reports -Wmismatched-new-delete at the end of a
// coroutine here. The pair is asio's own and matches; the warning is a false
// positive of this compiler, silenced for this file's coroutines only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrell::nsca {

const Error& ErrExpired() {
  static const Error e("a Client may only be used for a single command; please create a new Client", "nsca.expired");
  return e;
}

namespace {

using asio::ip::tcp;

struct HostPort {
  std::string host, port;
};

// "host:port" read as the Go standard library's dialer reads it: an IPv6
// literal must be bracketed, so a bare "::1:5668" is refused.
Result<HostPort> splitHostPort(const std::string& addr) {
  auto bad = [&](std::string_view why) { return fail("dial tcp: address " + addr + ": " + std::string(why)); };
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return bad("missing port in address");
  std::string host;
  if (!addr.empty() && addr[0] == '[') {
    size_t end = addr.find(']');
    if (end == std::string::npos) return bad("missing ']' in address");
    if (end + 1 == addr.size()) return bad("missing port in address");
    if (end + 1 != colon) return bad(addr[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = addr.substr(1, end - 1);
    if (host.find_first_of("[]") != std::string::npos) return bad("unexpected '[' in address");
  } else {
    host = addr.substr(0, colon);
    if (host.find(':') != std::string::npos) return bad("too many colons in address");
    if (host.find_first_of("[]") != std::string::npos) return bad("unexpected '[' in address");
  }
  return HostPort{host, addr.substr(colon + 1)};
}

std::array<uint8_t, 16> newSessId() {
  std::array<uint8_t, 16> id{};
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
    // Without random bytes no session can be told apart; nothing sensible remains.
    std::fputs("nsca: the system random source failed\n", stderr);
    std::abort();
  }
  id[6] = (id[6] & 0x0F) | 0x40;
  id[8] = (id[8] & 0x3F) | 0x80;
  return id;
}

std::string uuidText(const std::array<uint8_t, 16>& id) {
  std::string s;
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += fmt::format("{:02x}", id[i]);
  }
  return s;
}

// Bounds one network wait: when the time is up before the wait ends, `onFire`
// cancels it. Single-threaded use on the client's executor; the state is
// shared so a late timer handler never touches a finished wait.
class Watchdog {
 public:
  template <class F>
  Watchdog(const asio::any_io_executor& ex, std::chrono::milliseconds limit, F onFire) : timer_(ex, limit) {
    timer_.async_wait([st = st_, onFire = std::move(onFire)](std::error_code ec) {
      if (ec || st->done) return;
      st->fired = true;
      onFire();
    });
  }
  ~Watchdog() {
    st_->done = true;
    timer_.cancel();
  }
  bool fired() const { return st_->fired; }

 private:
  struct State {
    bool done = false;
    bool fired = false;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
  asio::steady_timer timer_;
};

}  // namespace

class Client::Session {
 public:
  Session(asio::any_io_executor ex, asio::ssl::context& ctx, ClientOptions opts)
      : ex_(ex), opts_(std::move(opts)), resolver_(ex), stream_(ex, ctx.native_handle()) {}

  asio::awaitable<Result<>> connect(std::string authId, std::string server, uint16_t port, std::string psk,
                                    log::Logger* log, bool keylog);

  std::string sessIdText() const { return sessText_; }

  asio::awaitable<Result<>> PushLine(std::string line, bool againIfUnsent) {
    log_->debug("send_nsca.Client.PushLine: Sending PUSH for '{}': {}", sessText_, line);
    // A session that has said QUIT is closed: nothing more goes on it.
    if (expired_) co_return fail(unsentIf(againIfUnsent, ErrExpired()));
    Result<> pushed;
    if (!greeted_) {
      if (Result<> greeted = co_await sendMoin(); !greeted) pushed = fail(unsentIf(againIfUnsent, greeted.error()));
    }
    if (pushed) {
      greeted_ = true;
      pushed = co_await pushExchange(line, againIfUnsent);
    }
    if (!pushed)
      // A failure the caller sends again after is not yet the line's fate.
      log_->log(pushed.error().tag == kUnsentTag ? log::Severity::Debug : log::Severity::Error,
                "send_nsca.Client.PushLine: Received error when sending PUSH for '{}': {}", sessText_,
                pushed.error().msg);
    else
      log_->debug("send_nsca.Client.PushLine: Successfully sent a PUSH for '{}'. OK: true", sessText_);
    co_return pushed;
  }

  asio::awaitable<Result<>> Quit() {
    Result<std::string> reply = co_await quitExchange();
    if (!reply) {
      log_->error("send_nsca.Client.Quit: Received error when sending QUIT for '{}': {}", sessText_, reply.error().msg);
      co_return fail(reply.error());
    }
    Result<> acked;
    if (Result<> accepted = getErr(*reply); !accepted) {
      log_->error("send_nsca.Client.Quit: Received error when parsing QUIT response for '{}': {}", sessText_,
                  accepted.error().msg);
      acked = fail(accepted.error());
    } else if (*reply != kOkMsg) {
      acked = fail(Error(unexpectedReply("QUIT", *reply).msg, kUnacknowledgedTag));
    }
    log_->debug("send_nsca.Client.Quit: Successfully sent QUIT for '{}'. OK: {}", sessText_, *reply == kOkMsg);
    co_return acked;
  }

  bool idleEnded() {
    if (expired_ || !pending_.empty() || !stream_.native_handle()) return true;
    if (SSL_pending(stream_.native_handle()) > 0) return true;
    pollfd p{};
    p.fd = stream_.socket().native_handle();
    p.events = POLLIN | POLLRDHUP;
    return p.fd < 0 || ::poll(&p, 1, 0) != 0;
  }

  // QUIT, its reply, then the connection is closed: the session is over.
  asio::awaitable<Result<std::string>> quitExchange() {
    if (expired_) co_return fail(ErrExpired());
    expired_ = true;
    if (Result<> sent = co_await write(fmt::format("{}\r\n", kQuitMsg)); !sent) co_return fail(sent.error());
    Result<std::string> reply = co_await readReply();
    if (!reply) co_return reply;
    co_await close();
    co_return reply;
  }

  asio::awaitable<Result<>> sendMoin() {
    if (Result<> sent = co_await write(fmt::format("{} {}\r\n", kMoinPrefix, sessText_)); !sent) co_return sent;
    Result<std::string> reply = co_await readReply();
    if (!reply) co_return fail(reply.error());
    if (*reply == kMoinPrefix) co_return Result<>{};
    co_return fail(unexpectedReply("MOIN", *reply));
  }

  // The push line, its reply, the result line, its reply; each reply must
  // be OKAY. A FAIL to either concerns this result alone (a refusal): the
  // session stays usable for the next one. Anything else fails the session,
  // and the line is never sent after a push line that was not accepted.
  asio::awaitable<Result<>> pushExchange(std::string_view chkResult, bool againIfUnsent) {
    auto refusal = [](Error e) {
      if (e.tag == kNscaTag && e.code == ServerError) e.code = Refused;
      return e;
    };
    if (Result<> sent = co_await write(fmt::format("{}{}\r\n", kPushPrefix, chkResult.size())); !sent)
      co_return fail(unsentIf(againIfUnsent, sent.error()));
    Result<std::string> reply = co_await readReply();
    if (!reply) co_return fail(unsentIf(againIfUnsent, reply.error()));
    if (*reply != kOkMsg) {
      Error err = refusal(unexpectedReply("PUSH", *reply));
      co_return fail(isRefusal(err) ? err : unsentIf(againIfUnsent, err));
    }
    // The server took the push line: from here it may have the line.
    if (Result<> sent = co_await write(chkResult); !sent) co_return sent;
    reply = co_await readReply();
    if (!reply) co_return fail(reply.error());
    if (*reply != kOkMsg) co_return fail(refusal(unexpectedReply("the result line", *reply)));
    co_return Result<>{};
  }

 private:
  // A failure before the server took the push line, on a push the caller
  // sends again after: the line went nowhere.
  static Error unsentIf(bool againIfUnsent, Error e) {
    return againIfUnsent ? Error(std::move(e.msg), kUnsentTag) : std::move(e);
  }

  void cancelSocket() {
    std::error_code ignored;
    stream_.socket().cancel(ignored);
  }

  asio::awaitable<Result<>> write(std::string_view data) {
    std::error_code ec;
    Watchdog w(ex_, opts_.replyLimit, [this] { cancelSocket(); });
    ec = co_await stream_.write(data);
    if (w.fired()) co_return fail("nsca: timed out sending to " + addr_);
    if (ec) co_return fail("nsca: sending to " + addr_ + ": " + ec.message());
    co_return Result<>{};
  }

  // One reply line without its line end, read across as many TLS records as
  // it takes within one reply wait. Lines end in CR LF; the protocol asks that
  // a bare LF be taken too. Bytes after the line end wait for the next reply,
  // so every reply is matched to its own request however the server's
  // records split or join them.
  asio::awaitable<Result<std::string>> readReply() {
    Watchdog w(ex_, opts_.replyLimit, [this] { cancelSocket(); });
    std::array<char, kMaxReplyLen> buf;
    for (;;) {
      if (size_t lf = pending_.find('\n'); lf != std::string::npos) {
        size_t end = lf > 0 && pending_[lf - 1] == '\r' ? lf - 1 : lf;
        std::string line = pending_.substr(0, end);
        pending_.erase(0, lf + 1);
        co_return line;
      }
      if (pending_.size() >= kMaxReplyLen)
        co_return fail(fmt::format("nsca: reply from {} has no line end within {} bytes; it begins {}", addr_,
                                   kMaxReplyLen, quoteText(std::string_view(pending_).substr(0, 64))));
      size_t n = 0;
      std::error_code ec = co_await stream_.readSome(buf.data(), kMaxReplyLen - pending_.size(), n);
      if (w.fired()) co_return fail("nsca: timed out waiting for reply from " + addr_);
      if (ec) co_return fail("nsca: reading reply from " + addr_ + ": " + ec.message());
      pending_.append(buf.data(), n);
    }
  }

  // A reply other than the one the protocol allows: a FAIL or BAIL is the
  // server's rejection, anything else a reply out of the protocol.
  Error unexpectedReply(std::string_view request, std::string_view reply) const {
    if (Result<> accepted = getErr(reply); !accepted) {
      Error err = accepted.error();
      err.msg = std::string(trimResp(err.msg));
      return err;
    }
    return Error(fmt::format("nsca: unexpected reply to {} from {}: {}", request, addr_, quoteText(reply)));
  }

  // Sends our close notification without waiting for the server's, then
  // closes the socket; errors do not matter any more.
  asio::awaitable<void> close() {
    std::error_code ec;
    SSL_set_shutdown(stream_.native_handle(), SSL_RECEIVED_SHUTDOWN);
    {
      Watchdog w(ex_, opts_.replyLimit, [this] { cancelSocket(); });
      ec = co_await stream_.shutdown();
    }
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  asio::any_io_executor ex_;
  ClientOptions opts_;
  std::string server_;
  uint16_t port_ = kDefaultPort;
  std::string addr_;  // "server:port" as dialled
  std::array<uint8_t, 16> sessId_ = newSessId();
  std::string sessText_ = uuidText(sessId_);
  bool expired_ = false;
  bool greeted_ = false;  // PushLine greets once per session
  std::string pending_;   // read past the last reply's line end; at most kMaxReplyLen bytes
  log::Logger* log_ = &log::Logger::discard();
  TlsSession tls_;  // declared before stream_: the SSL handle points at it
  tcp::resolver resolver_;
  TlsSocket stream_;
};

// OpenSSL words a refused key or identity as the alert the server sent; an
// administrator reads "bad record mac" as a network fault. Add the likely
// cause in the agent's own terms.
static std::string handshakeHint(std::string_view message, std::string_view identity) {
  if (message.find("unknown psk identity") != std::string_view::npos)
    return fmt::format(
        " (the server knows no identity '{}': AuthID, or NscaNgID when AuthID is unset, must be one "
        "of the server's authorized identities)",
        identity);
  for (std::string_view keyFault : {"bad record mac", "decrypt error", "decryption failed"})
    if (message.find(keyFault) != std::string_view::npos)
      return fmt::format(" (the server did not take the key: PSK must be the server's password for identity '{}')",
                         identity);
  return "";
}

asio::awaitable<Result<>> Client::Session::connect(std::string authId, std::string server, uint16_t port,
                                                   std::string psk, log::Logger* log, bool keylog) {
  server_ = server.empty() ? std::string(OSTRELL_DEFAULT_SERVER) : std::move(server);
  port_ = port == 0 ? kDefaultPort : port;
  if (log) log_ = log;
  addr_ = fmt::format("{}:{}", server_, port_);
  tls_.identity = std::move(authId);
  tls_.psk = std::move(psk);
  tls_.sessId = sessText_;
  tls_.log = log_;
  tls_.keylog = keylog;
  tls_.pskOnly = opts_.pskOnly;

  Result<HostPort> hp = splitHostPort(addr_);
  if (!hp) co_return fail(hp.error());
  if (!stream_.native_handle()) co_return fail("nsca: making a TLS connection: out of memory");
  if (Result<> prepared = prepareSsl(stream_.native_handle(), &tls_, server_); !prepared) co_return prepared;

  Watchdog w(ex_, opts_.connectLimit, [this] {
    resolver_.cancel();
    cancelSocket();
  });
  auto timedOut = [&](std::string_view what) {
    return fail(fmt::format("nsca: timed out {} {} (limit {} ms)", what, addr_, opts_.connectLimit.count()));
  };

  std::error_code ec;
  // An address needs no resolver: asking it costs a hand-over to its thread
  // and a read of the system's resolver files on every session.
  std::vector<tcp::endpoint> eps;
  bool keptAddrs = false;  // eps came from opts_.lookup
  if (const auto literal = asio::ip::make_address(hp->host, ec); !ec) {
    eps.emplace_back(literal, port_);
  } else if (opts_.lookup) {
    // Kept addresses, looked up on a thread of the keeper's own: a slow name
    // server holds this name's sessions alone, never another's.
    keptAddrs = true;
    Result<Endpoints> found = co_await opts_.lookup->addresses(opts_.connectLimit);
    if (w.fired() || (!found && found.error().tag == kLookupTimeoutTag)) co_return timedOut("resolving");
    if (!found) co_return fail(found.error());
    for (tcp::endpoint ep : *found) {
      ep.port(port_);
      eps.push_back(ep);
    }
  } else {
    ec.clear();
    tcp::resolver::results_type found =
        co_await resolver_.async_resolve(hp->host, hp->port, asio::redirect_error(asio::use_awaitable, ec));
    if (w.fired()) co_return timedOut("resolving");
    if (ec) co_return fail(fmt::format("dial tcp: lookup {}: {}", hp->host, ec.message()));
    for (const auto& e : found) eps.push_back(e.endpoint());
  }

  // Each address in turn, as the system's resolver ordered them.
  std::error_code connErr = asio::error::host_not_found;
  for (const auto& ep : eps) {
    auto& sock = stream_.socket();
    std::error_code ignored;
    sock.close(ignored);
    // Our own socket call so the descriptor is close-on-exec from the start:
    // no session socket may leak into a check program. Non-blocking, since
    // OpenSSL reads and writes it while the loop runs.
    int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) {
      connErr = std::error_code(errno, std::generic_category());
      continue;
    }
    sock.assign(ep.protocol(), fd, connErr);
    if (connErr) {
      ::close(fd);
      continue;
    }
    co_await sock.async_connect(ep, asio::redirect_error(asio::use_awaitable, connErr));
    if (w.fired()) {
      if (keptAddrs) opts_.lookup->markStale();
      co_return timedOut("connecting to");
    }
    if (!connErr) break;
  }
  if (connErr) {
    // The name may have moved: its next session looks it up again.
    if (keptAddrs) opts_.lookup->markStale();
    co_return fail(fmt::format("dial tcp {}: connect: {}", addr_, connErr.message()));
  }

  ec = co_await stream_.handshake();
  if (w.fired()) co_return timedOut("in the TLS handshake with");
  if (!tls_.refusal.empty())
    co_return fail(fmt::format("nsca: TLS handshake with {}: {}{}", addr_, tls_.refusal,
                               handshakeHint(tls_.refusal, tls_.identity)));
  if (ec)
    co_return fail(fmt::format("nsca: TLS handshake with {}: {}{}", addr_, ec.message(),
                               handshakeHint(ec.message(), tls_.identity)));
  co_return Result<>{};
}

Client::Client(std::unique_ptr<Session> s) : s_(std::move(s)) {}
Client::~Client() = default;
std::string Client::sessIdText() const { return s_->sessIdText(); }
asio::awaitable<Result<>> Client::PushLine(std::string line, bool againIfUnsent) {
  return s_->PushLine(std::move(line), againIfUnsent);
}
asio::awaitable<Result<>> Client::Quit() { return s_->Quit(); }
bool Client::idleEnded() { return s_->idleEnded(); }

asio::awaitable<Result<std::unique_ptr<Client>>> Client::NewClient(asio::any_io_executor ex, std::string authId,
                                                                   std::string server, uint16_t port,
                                                                   std::string preSharedKey, log::Logger* log,
                                                                   bool keylog, ClientOptions opts) {
  Result<asio::ssl::context*> ctx = clientContext();
  if (!ctx) co_return fail(ctx.error());
  std::unique_ptr<Session> c;
  try {
    c = std::make_unique<Session>(ex, **ctx, std::move(opts));
  } catch (const std::exception& e) {
    co_return fail(std::string("nsca: creating a TLS connection: ") + e.what());
  }
  Result<> connected =
      co_await c->connect(std::move(authId), std::move(server), port, std::move(preSharedKey), log, keylog);
  if (!connected) co_return fail(std::move(connected.error()));
  co_return std::unique_ptr<Client>(new Client(std::move(c)));
}

}  // namespace ostrell::nsca

#pragma GCC diagnostic pop
