/*
 * Binds the control socket to the supervisor's state. open() makes the object, then the server
 * whose handler calls answer() through a weak pointer. Each answer reads now_ afresh, so a reload
 * shows in the next request without reopening the socket.
 */
#include "schedule/control_socket.h"

#include <cstdint>
#include <utility>

#include "base/loop.h"
#include "schedule/runner.h"
#include "schedule/status_report.h"

namespace ostrell::exec {

ControlSocket::ControlSocket(const Current& now, std::shared_ptr<RunShared> shared,
                             std::shared_ptr<deliver::Router> router)
    : now_(now), shared_(std::move(shared)), router_(std::move(router)) {}

Result<std::shared_ptr<ControlSocket>> ControlSocket::open(const Current& now, std::shared_ptr<RunShared> shared,
                                                           std::shared_ptr<deliver::Router> router, log::Logger& log) {
  if (now.conf->ControlSocket.empty()) return std::shared_ptr<ControlSocket>();
  // The object comes first because the handler needs a weak pointer to it. A shared one would
  // close a cycle through server_ and keep both alive.
  auto sock = std::make_shared<ControlSocket>(now, std::move(shared), std::move(router));
  std::weak_ptr<ControlSocket> weak = sock;
  auto srv = control::Server::open(now.conf->ControlSocket, loop().get_executor(), log,
                                   [weak](const control::Request& r) -> std::string {
                                     auto self = weak.lock();
                                     return self ? self->answer(r) : control::errorAnswer("the agent is stopping");
                                   });
  if (!srv) {
    if (srv.error().tag == control::kLiveTag) return fail(std::move(srv.error()));
    log.error("control: No control socket, so `ostrell status` cannot reach this agent: {}", srv.error().text());
    return std::shared_ptr<ControlSocket>();
  }
  sock->server_ = std::move(*srv);
  return sock;
}

void ControlSocket::close() {
  if (server_) server_->close();
}

std::string ControlSocket::answer(const control::Request& req) const {
  // The lock keeps the runner alive until the answer is built; when no generation's runner exists,
  // statusAnswer gets a null pointer.
  auto runner = now_.runner.lock();
  return statusAnswer(req, {*now_.conf, shared_->board, runner.get(), now_.spool.get(), router_.get(),
                            static_cast<int64_t>(shared_->slots.inUse())});
}

}  // namespace ostrell::exec
