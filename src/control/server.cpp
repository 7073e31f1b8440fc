#include "control/server.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <list>
#include <nlohmann/json.hpp>

#include "base/paths.h"
#include "base/task.h"
#include "base/unique_fd.h"
#include "base/utf8.h"

namespace ostrell::control {

namespace {

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);
using Socket = asio::local::stream_protocol::socket;
// A refused client is logged at most this often, so a user knocking in a
// loop cannot fill the journal.
constexpr std::chrono::minutes kRefusalLogEvery{1};

// The socket's own path through the descriptor of its folder, so binding
// and probing never walk the folder's path again.
Result<sockaddr_un> addressIn(int dirFd, std::string_view name, const std::string& shown) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string p = fmt::format("/proc/self/fd/{}/{}", dirFd, name);
  if (p.size() >= sizeof a.sun_path) return fail(fmt::format("control socket {}: the name is too long", shown));
  std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
  return a;
}

Result<UniqueFd> unixSocket(const std::string& shown) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(errnoError("socket", shown, errno));
  return fd;
}

// Clears the way for our socket: nothing there, or a socket no one answers
// on (an agent that was killed) is removed; a live one, or anything that is
// not a socket, is left alone and fails the start.
Result<> clearStale(int dirFd, const std::string& name, const std::string& path, log::Logger& log) {
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(errnoError("stat", path, errno));
  }
  if (!S_ISSOCK(st.st_mode)) return fail(fmt::format("control socket {}: exists and is not a socket; refused", path));
  auto addr = addressIn(dirFd, name, path);
  if (!addr) return fail(std::move(addr.error()));
  auto probe = unixSocket(path);
  if (!probe) return fail(std::move(probe.error()));
  if (::connect(probe->get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
    return fail(Error(fmt::format("control socket {}: another agent answers there; stop it, or give this one another "
                                  "ControlSocket",
                                  path),
                      kLiveTag));
  }
  if (errno != ECONNREFUSED) return fail(errnoError("connect", path, errno));
  if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) return fail(errnoError("remove", path, errno));
  log.info("control: Replaced the socket {} left by an agent that is gone", path);
  return {};
}

// The socket's folder: made when missing (the service manager makes the
// default one), and trusted only when no one but root or the agent's user
// can change what is in it.
Result<UniqueFd> openFolder(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return fail(errnoError("mkdir", dir, errno));
  return paths::openOwnDir(dir, "since whoever may write it could stand in for the agent's control socket");
}

}  // namespace

std::string errorAnswer(std::string_view text) {
  return nlohmann::json{{"error", text}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string encodeRequest(const Request& r) {
  nlohmann::json j{{"command", r.command}};
  if (!r.checks.empty()) j["checks"] = r.checks;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Result<Request> decodeRequest(std::string_view line) {
  try {
    const auto j = nlohmann::json::parse(line);
    Request r;
    r.command = j.at("command").get<std::string>();
    if (auto it = j.find("checks"); it != j.end()) r.checks = it->get<std::vector<std::string>>();
    return r;
  } catch (const nlohmann::json::exception&) {
    return fail("the request is not a JSON object with a \"command\" text and an optional \"checks\" list");
  }
}

bool peerAllowed(uint32_t uid) { return uid == 0 || uid == ::geteuid(); }

struct Server::State : std::enable_shared_from_this<State> {
  State(asio::any_io_executor e, log::Logger& l, Handler h) : ex(e), log(l), handler(std::move(h)), acceptor(e) {}

  asio::any_io_executor ex;
  log::Logger& log;
  Handler handler;
  std::string path;
  std::string name;
  UniqueFd dirFd;
  struct stat bound {};  // the socket file we made, to remove only that one
  asio::local::stream_protocol::acceptor acceptor;
  std::list<std::weak_ptr<Socket>> conns;
  size_t clients = 0;
  bool closed = false;
  std::optional<std::chrono::steady_clock::time_point> lastRefusalLog;
  uint64_t refusedUnlogged = 0;

  void refused(const ucred& cr) {
    const auto now = std::chrono::steady_clock::now();
    if (lastRefusalLog && now - *lastRefusalLog < kRefusalLogEvery) {
      ++refusedUnlogged;
      return;
    }
    std::string more;
    if (refusedUnlogged > 0) more = fmt::format(" ({} more refused since the last such line)", refusedUnlogged);
    log.warning(
        "control: Refused a client on {} with user ID {} (PID {}): only root and the agent's user are "
        "served{}",
        path, cr.uid, cr.pid, more);
    lastRefusalLog = now;
    refusedUnlogged = 0;
  }

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serve(std::shared_ptr<Socket> sock);
};

asio::awaitable<void> Server::State::acceptLoop() {
  auto self = shared_from_this();
  while (!closed) {
    auto [ec, sock] = co_await acceptor.async_accept(asTuple);
    if (closed) co_return;
    if (ec) {
      // Out of descriptors, most likely: wait a moment rather than spin.
      log.warning("control: Accepting on {} failed: {}", path, ec.message());
      asio::steady_timer t(ex, std::chrono::seconds(1));
      co_await t.async_wait(asTuple);
      continue;
    }
    ucred cr{};
    socklen_t len = sizeof cr;
    if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0 || !peerAllowed(cr.uid)) {
      refused(cr);
      // A fixed text, so whoever asked knows why; nothing of theirs is read.
      static const std::string kRefusal = errorAnswer("this agent answers only root and its own user");
      (void)::send(sock.native_handle(), kRefusal.data(), kRefusal.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      continue;
    }
    if (clients >= kMaxClients) {
      const std::string busy =
          errorAnswer(fmt::format("the agent serves {} clients at once; try again in a moment", kMaxClients));
      (void)::send(sock.native_handle(), busy.data(), busy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      continue;
    }
    auto shared = std::make_shared<Socket>(std::move(sock));
    conns.push_back(shared);
    ++clients;
    spawnTask(
        ex, "a client's request", [self](const Error& e) { self->log.error("control: {}", e.text()); }, serve(shared),
        [self, shared](Result<>) {
          --self->clients;
          self->conns.remove_if([](const std::weak_ptr<Socket>& w) { return w.expired(); });
        });
  }
}

asio::awaitable<void> Server::State::serve(std::shared_ptr<Socket> sock) {
  // One timer bounds the whole exchange in two steps: the request, then the
  // answer's leaving. When it fires, the socket is closed under the wait.
  asio::steady_timer limit(ex);
  auto arm = [&](std::chrono::seconds d) {
    limit.expires_after(d);
    limit.async_wait([w = std::weak_ptr<Socket>(sock)](const std::error_code& ec) {
      if (ec) return;
      if (auto s = w.lock()) s->close();
    });
  };
  arm(kRequestWait);
  std::string buf;
  auto [ec, n] = co_await asio::async_read_until(*sock, asio::dynamic_buffer(buf, kMaxRequest), '\n', asTuple);
  if (ec || closed) {
    if (ec == asio::error::not_found)
      (void)co_await asio::async_write(*sock, asio::buffer(errorAnswer("the request is too long")), asTuple);
    co_return;
  }
  auto req = decodeRequest(std::string_view(buf).substr(0, n - 1));
  std::string answer = req ? handler(*req) : errorAnswer(req.error().text());
  arm(kAnswerWait);
  auto [wec, written] = co_await asio::async_write(*sock, asio::buffer(answer), asTuple);
  (void)written;
  if (wec && !closed) log.debug("control: An answer on {} did not leave: {}", path, wec.message());
  limit.cancel();
  std::error_code ignored;
  sock->shutdown(Socket::shutdown_both, ignored);
}

Server::Server(std::shared_ptr<State> s) : s_(std::move(s)) {}

Server::~Server() { close(); }

const std::string& Server::path() const { return s_->path; }

Result<std::shared_ptr<Server>> Server::open(const std::string& path, asio::any_io_executor ex, log::Logger& log,
                                             Handler handler) {
  auto s = std::make_shared<State>(ex, log, std::move(handler));
  s->path = path;
  s->name = std::string(paths::components(path).empty() ? std::string_view() : paths::components(path).back());
  if (s->name.empty() || s->name == "..") return fail(fmt::format("control socket {}: not a file name", path));
  auto dir = openFolder(paths::dir(path));
  if (!dir) return fail(std::move(dir.error()));
  s->dirFd = std::move(*dir);
  if (auto r = clearStale(s->dirFd.get(), s->name, path, log); !r) return fail(std::move(r.error()));

  auto addr = addressIn(s->dirFd.get(), s->name, path);
  if (!addr) return fail(std::move(addr.error()));
  auto fd = unixSocket(path);
  if (!fd) return fail(std::move(fd.error()));
  if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return fail(errnoError("bind", path, errno));
  // No one can connect before listen(), so the mode is right before anyone
  // could try; peer credentials are checked on every connection anyway.
  if (::fchmodat(s->dirFd.get(), s->name.c_str(), 0600, 0) != 0 ||
      ::fstatat(s->dirFd.get(), s->name.c_str(), &s->bound, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    ::unlinkat(s->dirFd.get(), s->name.c_str(), 0);
    return fail(errnoError("chmod", path, err));
  }
  if (::listen(fd->get(), 16) != 0) {
    const int err = errno;
    ::unlinkat(s->dirFd.get(), s->name.c_str(), 0);
    return fail(errnoError("listen", path, err));
  }
  std::error_code ec;
  s->acceptor.assign(asio::local::stream_protocol(), fd->release(), ec);
  if (ec) return fail(fmt::format("control socket {}: {}", path, ec.message()));
  spawnTask(
      ex, "serving " + s->path,
      [s](const Error& e) { s->log.error("control: The socket {} stopped serving: {}", s->path, e.text()); },
      s->acceptLoop(), [s](Result<>) {});
  log.info("control: Listening on {}", path);
  return std::shared_ptr<Server>(new Server(std::move(s)));
}

void Server::close() {
  if (!s_ || s_->closed) return;
  s_->closed = true;
  std::error_code ignored;
  s_->acceptor.close(ignored);
  for (auto& w : s_->conns)
    if (auto c = w.lock()) c->close(ignored);
  struct stat st {};
  if (::fstatat(s_->dirFd.get(), s_->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == s_->bound.st_dev &&
      st.st_ino == s_->bound.st_ino)
    ::unlinkat(s_->dirFd.get(), s_->name.c_str(), 0);
}

Result<std::string> ask(const std::string& path, const Request& r, std::chrono::milliseconds limit) {
  auto fd = unixSocket(path);
  if (!fd) return fail(std::move(fd.error()));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return fail(fmt::format("control socket {}: the path is too long", path));
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
    return fail(errnoError("connect", path, errno));
  // Whoever could bind the path (its folder was theirs, or the agent is
  // gone) would otherwise speak for the agent: only root or our own user.
  ucred peer{};
  socklen_t peerLen = sizeof peer;
  if (::getsockopt(fd->get(), SOL_SOCKET, SO_PEERCRED, &peer, &peerLen) != 0)
    return fail(errnoError("getsockopt", path, errno));
  if (peer.uid != 0 && peer.uid != ::geteuid())
    return fail(
        fmt::format("control socket {}: the process listening there runs as uid {}, neither root nor this "
                    "user (uid {}); refused",
                    path, peer.uid, ::geteuid()));

  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto wait = [&](short events) -> Result<> {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd->get(), events, 0};
    const int n = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return fail(errnoError("poll", path, errno));
    if (n < 0) return {};
    return fail(fmt::format("control socket {}: the agent did not answer within {} s", path,
                            std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  };
  const std::string req = encodeRequest(r);
  // The agent may answer and close before it reads the request (it is
  // busy, or does not serve us): then what it said waits to be read.
  std::optional<Error> writeErr;
  for (size_t off = 0; off < req.size();) {
    if (auto w = wait(POLLOUT); !w) return fail(std::move(w.error()));
    const ssize_t n = ::send(fd->get(), req.data() + off, req.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
      writeErr = errnoError("write", path, errno);
      break;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return fail(errnoError("write", path, errno));
    if (n > 0) off += static_cast<size_t>(n);
  }
  std::string answer;
  char buf[65536];
  for (;;) {
    if (auto w = wait(POLLIN); !w) return fail(std::move(w.error()));
    const ssize_t n = ::recv(fd->get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      // The agent turned us away before reading our request: what it said is
      // all there is.
      if (errno == ECONNRESET && !answer.empty()) break;
      return fail(errnoError("read", path, errno));
    }
    if (answer.size() + static_cast<size_t>(n) > kMaxAnswer)
      return fail(fmt::format("control socket {}: the answer is longer than {} bytes", path, kMaxAnswer));
    answer.append(buf, static_cast<size_t>(n));
  }
  if (answer.empty() && writeErr) return fail(std::move(*writeErr));
  if (answer.empty())
    return fail(fmt::format("control socket {}: the agent closed the connection without an answer", path));
  return answer;
}

}  // namespace ostrell::control
