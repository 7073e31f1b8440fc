#include "nsca/lookup.h"

#include <fmt/format.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

// As in client.cpp: g++ 12 pairs asio's awaitable frame allocation with a
// sized delete and warns falsely at the end of a coroutine.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrell::nsca {

Result<Endpoints> systemLookup(const std::string& host, const std::string& port) {
  try {
    // A private io_context that never runs: asio's synchronous resolve calls
    // getaddrinfo on this thread and words its errors as the asynchronous
    // lookup does.
    asio::io_context io(1);
    asio::ip::tcp::resolver resolver(io);
    std::error_code ec;
    asio::ip::tcp::resolver::results_type found = resolver.resolve(host, port, ec);
    if (ec) return fail(ec.message());
    Endpoints out;
    for (const auto& e : found) out.push_back(e.endpoint());
    return out;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// What the lookup thread and the loop share. `abandoned` is set on the loop
// by the Lookup's destructor, under the mutex; the thread looks at it under
// the same mutex before it stores its answer or posts to the executor, so it
// never reaches a destroyed Lookup or io_context.
struct Lookup::Shared {
  std::mutex mu;
  bool abandoned = false;
  Lookup* owner = nullptr;  // dereferenced on the loop alone, while not abandoned
  asio::any_io_executor ex;
  std::optional<Result<Endpoints>> answer;
};

Lookup::Lookup(asio::any_io_executor ex, std::string host, uint16_t port)
    : Lookup(std::move(ex), std::move(host), port, Options{}) {}

Lookup::Lookup(asio::any_io_executor ex, std::string host, uint16_t port, Options opts)
    : ex_(std::move(ex)),
      host_(std::move(host)),
      port_(port),
      opts_(std::move(opts)),
      shared_(std::make_shared<Shared>()) {
  shared_->owner = this;
  shared_->ex = ex_;
}

Lookup::~Lookup() {
  std::lock_guard lk(shared_->mu);
  shared_->abandoned = true;
  shared_->owner = nullptr;
  shared_->ex = asio::any_io_executor();
  shared_->answer.reset();
}

void Lookup::start() {
  running_ = true;
  ++started_;
  LookupFn fn = opts_.lookup ? opts_.lookup : LookupFn(systemLookup);
  try {
    std::thread([sh = shared_, fn = std::move(fn), host = host_, port = std::to_string(port_)] {
      Result<Endpoints> r;
      try {
        r = fn(host, port);
      } catch (const std::exception& e) {
        r = fail(e.what());
      } catch (...) {
        r = fail("the lookup failed");
      }
      std::lock_guard lk(sh->mu);
      if (sh->abandoned) return;
      sh->answer = std::move(r);
      asio::post(sh->ex, [sh] {
        Lookup* owner = nullptr;
        {
          std::lock_guard lk2(sh->mu);
          if (sh->abandoned) return;
          owner = sh->owner;
        }
        // The loop thread destroys a Lookup; here on that thread it is alive.
        owner->finished();
      });
    }).detach();
  } catch (const std::system_error& e) {
    {
      std::lock_guard lk(shared_->mu);
      shared_->answer = fail(std::string("starting a lookup thread: ") + e.what());
    }
    finished();
  }
}

void Lookup::finished() {
  std::optional<Result<Endpoints>> answer;
  {
    std::lock_guard lk(shared_->mu);
    answer = std::move(shared_->answer);
    shared_->answer.reset();
  }
  running_ = false;
  ++finished_;
  const auto now = std::chrono::steady_clock::now();
  if (answer && *answer) {
    kept_ = std::move(**answer);
    have_ = true;
    stale_ = false;
    fetchedAt_ = now;
    lastErr_.reset();
  } else {
    std::string reason = answer ? answer->error().msg : "no answer";
    lastErr_ = Error(fmt::format("dial tcp: lookup {}: {}", host_, reason));
    // With older addresses kept, a failed refresh does not make every session
    // of the next `refreshEvery` wait for the name servers again; a stale
    // mark (nothing could be connected) still looks up on the next call.
    if (have_) fetchedAt_ = now;
  }
  for (auto& w : waiters_) w.notify();
}

Result<Endpoints> Lookup::current() const {
  if (lastErr_ && !have_) return fail(*lastErr_);
  return kept_;
}

asio::awaitable<Result<Endpoints>> Lookup::addresses(std::chrono::milliseconds limit) {
  const auto now = std::chrono::steady_clock::now();
  if (have_ && !stale_ && now - fetchedAt_ < opts_.refreshEvery) co_return kept_;
  if (!running_) start();
  // Addresses that are merely old still serve while the refresh runs: only
  // a name with none kept, or whose kept ones just failed, waits for it.
  if (have_ && !stale_) co_return kept_;
  // At most one lookup runs at a time, so the one to wait for is the latest
  // started; it may have finished already (a thread that could not start).
  const uint64_t want = started_;
  const auto deadline = now + limit;
  while (finished_ < want) {
    auto it = waiters_.emplace(waiters_.end(), ex_);
    const bool woken = co_await it->wait(deadline);
    waiters_.erase(it);
    if (!woken && finished_ < want) {
      if (have_) co_return kept_;
      co_return fail(
          Error(fmt::format("nsca: timed out looking up {} (limit {} ms)", host_, limit.count()), kLookupTimeoutTag));
    }
  }
  co_return current();
}

}  // namespace ostrell::nsca

#pragma GCC diagnostic pop
