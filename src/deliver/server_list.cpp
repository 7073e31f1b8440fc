/*
 * Opens sessions for one destination and moves an index through its server names as they fail. A
 * caller gets a session from open(); when that session breaks later, it reports the server's index
 * to failedOn() or moveOn(), which shift at_ to the next name, wrapping round. Leaving the first
 * name sets returnAt_, and open() tries that name again once the time has passed.
 */
#include "deliver/server_list.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

// See deliver/sender.cpp.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrell::deliver {

ServerList::ServerList(asio::any_io_executor ex, deliver::Dest dest, deliver::SessionKey creds,
                       nsca::ClientOptions client, std::chrono::milliseconds returnEvery, log::Logger& log,
                       std::optional<uint64_t> jitterSeed)
    : ex_(std::move(ex)),
      dest_(std::move(dest)),
      creds_(std::move(creds)),
      client_(std::move(client)),
      returnEvery_(returnEvery),
      log_(&log),
      jitter_(jitterSeed) {
  // names_ and lookups_ share their indexes, so index i picks both the name and its lookup.
  names_ = dest_.servers();
  // Each name's addresses are kept and looked up on a thread of their own,
  // so a slow name server holds neither another destination nor, past
  // the connect limit, a run or a stop.
  for (const std::string& name : names_) lookups_.push_back(std::make_unique<nsca::Lookup>(ex_, name, dest_.port));
}

asio::awaitable<Result<std::unique_ptr<nsca::Client>>> ServerList::openOn(size_t i) {
  // The lines are finished, host names included; the session's own host
  // identifier is not used.
  nsca::ClientOptions opts = client_;
  opts.lookup = lookups_[i].get();
  opts.pskOnly = creds_.pskOnly;
  auto c = co_await nsca::Client::NewClient(ex_, dest_.identity, names_[i], dest_.port, creds_.psk, log_, creds_.keylog,
                                            std::move(opts));
  if (c) log_->debug("deliver.Sender: Opened session '{}' to {}.", (*c)->sessIdText(), dest_.text());
  co_return c;
}

void ServerList::failedOn(size_t i, const Error& e) {
  // A report about a server the list has already left changes nothing: if two sessions on server 0
  // fail, the first report moves at_ to 1, and the second, still carrying 0, does not push it on
  // to 2.
  if (names_.size() < 2 || i != at_) return;
  if (i == 0) returnLater();
  at_ = (i + 1) % names_.size();
  log_->warning("deliver.Sender: {} failed for {}; its results go to {} now: {}", names_[i], dest_.text(), names_[at_],
                e.text());
}

bool ServerList::moveOn(size_t i, const Error& e, size_t& moved) {
  // With three names a line moves on twice, at moved 0 and 1; its third failure is final.
  if (names_.size() < 2 || moved + 1 >= names_.size()) return false;
  ++moved;
  failedOn(i, e);
  return true;
}

void ServerList::returnLater() { returnAt_ = std::chrono::steady_clock::now() + jitter_.equal(returnEvery_); }

bool ServerList::returnDue() const {
  return names_.size() > 1 && at_ != 0 && std::chrono::steady_clock::now() >= returnAt_;
}

asio::awaitable<Result<ServerList::Opened>> ServerList::open() {
  const size_t n = names_.size();
  auto began = std::chrono::steady_clock::now();
  auto opened = [&](std::unique_ptr<nsca::Client> c, size_t i) {
    return Opened{std::move(c), i, std::chrono::steady_clock::now() - began};
  };
  if (returnDue()) {
    // Drawn before the attempt is awaited, so callers that arrive meanwhile see no return due and
    // use the current server.
    returnLater();
    auto c = co_await openOn(0);
    if (c) {
      log_->info("deliver.Sender: {} answers again; the results for {} go there again.", names_[0], dest_.text());
      at_ = 0;
      co_return opened(std::move(*c), 0);
    }
  }
  // Fixed for the loop, because failedOn() shifts at_ on the way: starting at 1 of three names,
  // the order is 1, 2, 0.
  const size_t first = at_;
  std::optional<Error> only;
  std::string all;
  for (size_t k = 0; k < n; ++k) {
    const size_t i = (first + k) % n;
    began = std::chrono::steady_clock::now();
    auto c = co_await openOn(i);
    if (c) co_return opened(std::move(*c), i);
    all += fmt::format("{}{}: {}", all.empty() ? "" : "\n", names_[i], c.error().text());
    failedOn(i, c.error());
    // A single name keeps its own error object, tag included, where the joined text makes a new
    // Error.
    if (n == 1) only = std::move(c.error());
  }
  co_return fail(only ? std::move(*only) : Error(all));
}

}  // namespace ostrell::deliver

#pragma GCC diagnostic pop
