#pragma once
// The agent's control socket: a Unix stream socket where root and the
// agent's own user ask the running agent what it is doing. A request is one
// line of JSON, the answer a JSON document, then the agent closes the
// connection. Everything outside is bounded: a request's size and the wait
// for it, the time an answer may take to leave, and the clients served at
// once. The socket runs on the agent's loop and never holds up a run, a
// reload or a stop: an answer is built at once from what the agent holds.

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "log/logger.h"

namespace ostrell::control {

// A request: {"command": "status", "checks": ["name", ...]}.
inline constexpr size_t kMaxRequest = 64 * 1024;
// The largest answer a client reads; ten thousand checks take about 3 MiB.
inline constexpr size_t kMaxAnswer = 256 * 1024 * 1024;
inline constexpr std::chrono::seconds kRequestWait{3};
inline constexpr std::chrono::seconds kAnswerWait{10};
inline constexpr size_t kMaxClients = 4;

struct Request {
  std::string command;
  std::vector<std::string> checks;  // empty: every check
};
std::string encodeRequest(const Request& r);
Result<Request> decodeRequest(std::string_view line);

// Who may be served: root and the agent's own user.
bool peerAllowed(uint32_t uid);
// An answer that is an error: {"error": text}.
std::string errorAnswer(std::string_view text);
// The tag of the error that another agent answers on the socket.
inline constexpr std::string_view kLiveTag = "control.live";

class Server {
 public:
  // Builds the answer to a valid request; runs on the loop.
  using Handler = std::function<std::string(const Request&)>;

  // Binds `path` with mode 0600 and starts serving. The socket's folder is
  // made (0755) when it is missing and must be owned by root or the agent's
  // user and writable by no one else. A socket file left by an agent that
  // is gone is replaced; one where an agent answers fails the start.
  static Result<std::shared_ptr<Server>> open(const std::string& path, asio::any_io_executor ex, log::Logger& log,
                                              Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops accepting, ends the connections in progress and removes the
  // socket file if it is still ours. Loop thread only.
  void close();
  const std::string& path() const;

 private:
  struct State;
  explicit Server(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

// Asks the agent listening at `path` and returns its answer (blocking, for
// the command line). Errors name the path.
Result<std::string> ask(const std::string& path, const Request& r,
                        std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace ostrell::control
