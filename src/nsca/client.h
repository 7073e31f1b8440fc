#pragma once
// One NSCA-NG session: TCP, TLS with a pre-shared key, MOIN once, one or
// more PUSH exchanges (PushLine), QUIT.
// A Client belongs to the coroutine that created it; it takes no locks.
// Every network wait is bounded (kConnectTimeout, kReplyTimeout).

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "log/logger.h"
#include "nsca/text.h"

namespace ostrell::nsca {

inline constexpr uint16_t kDefaultPort = 5668;
// The longest reply line, its line end included (the protocol's bound on
// every line); a longer one fails the session.
inline constexpr size_t kMaxReplyLen = 1024;
inline constexpr auto kConnectTimeout = std::chrono::seconds(10);  // TCP connect and TLS handshake
inline constexpr auto kReplyTimeout = std::chrono::seconds(30);    // each reply

class Lookup;

const Error& ErrExpired();  // "a Client may only be used for a single command; please create a new Client"

// PushLine and Quit answer with a result: success is a line the server took
// (OKAY to its push line and to the line) or a QUIT it acknowledged. Of the
// errors, callers tell apart:
// - a refusal (isRefusal: tag kNscaTag, code Refused, the server's text): the
//   server answered FAIL for the result itself, which is at fault;
// - kUnsentTag: a push asked `againIfUnsent` whose session failed before the
//   server took its push line (the text is the failure's);
// - kUnacknowledgedTag: QUIT answered with neither OKAY nor FAIL nor BAIL;
// - any other: the session failed (connection, handshake, greeting, BAIL, a
//   reply the protocol does not allow, one longer than kMaxReplyLen, a read
//   or write), after which the same result may well pass in a later session.
inline constexpr std::string_view kUnsentTag = "nsca.unsent";
inline constexpr std::string_view kUnacknowledgedTag = "nsca.unacknowledged";
inline bool isRefusal(const Error& e) { return e.tag == kNscaTag && e.code == Refused; }

// Settings a caller rarely changes; tests shorten the limits.
struct ClientOptions {
  std::chrono::milliseconds connectLimit = kConnectTimeout;
  std::chrono::milliseconds replyLimit = kReplyTimeout;
  // The kept addresses of the server's name (nsca/lookup.h), which must
  // outlive the session's connect: a host name is looked up through it,
  // within the connect limit, instead of through asio's resolver, and it is
  // marked stale when none of its addresses could be connected. Null: asio's
  // resolver on every session. An address as the server needs neither.
  Lookup* lookup = nullptr;
  // Offer only the PSK suites (kPskCipherList): the server must prove the
  // key. False: kCipherList, where a server may instead prove the dialled
  // name with a certificate the system trusts.
  bool pskOnly = false;
};

class Client {
 public:
  // Connects and completes the handshake before it returns. `log` may be null.
  // `keylog`: log the session's TLS keys at debug level.
  static asio::awaitable<Result<std::unique_ptr<Client>>> NewClient(asio::any_io_executor ex, std::string authId,
                                                                    std::string server, uint16_t port,
                                                                    std::string preSharedKey, log::Logger* log,
                                                                    bool keylog, ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // `GetSessID`: the session's UUID, as the runner logs it: 36 characters, lower-case.
  std::string sessIdText() const;

  // Pushes a finished result line (nsca/text.h: its time stamp and line feed
  // included) as it stands. The session is greeted before its first PushLine
  // only, so several lines may follow one another before Quit.
  // `againIfUnsent`: the caller sends the line once more on a fresh session
  // when this one fails before the server took the PUSH (a kept-open session
  // the server may have ended while idle), so that failure is not yet the
  // line's fate: it is logged at debug level and answered as kUnsentTag, and
  // the caller logs the end.
  asio::awaitable<Result<>> PushLine(std::string line, bool againIfUnsent = false);
  asio::awaitable<Result<>> Quit();
  // Whether an idle session can no longer carry a push: the server ended it
  // (its idle limit, a restart) or sent something unasked, which the protocol
  // never does on a live session. Looks without waiting or reading.
  bool idleEnded();

 private:
  class Session;
  explicit Client(std::unique_ptr<Session> s);
  std::unique_ptr<Session> s_;  // the connection and its state
};

}  // namespace ostrell::nsca
