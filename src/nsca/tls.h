#pragma once
// The TLS client settings of every session: one OpenSSL context built on
// first use and then only read (OpenSSL locks its own reference counts), and
// the per-connection state that its callbacks reach through the SSL handle.

#include <openssl/ssl.h>

#include <asio/ssl/context.hpp>
#include <string>

#include "base/error.h"
#include "log/logger.h"

namespace ostrell::nsca {

// The suites in the order they are offered. Names OpenSSL does not know or
// refuses at its security level are left out by OpenSSL itself.
inline constexpr const char* kCipherList =
    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA:ECDHE-ECDSA-AES256-SHA:"
    "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA:"
    "ECDHE-RSA-DES-CBC3-SHA:DES-CBC3-SHA:"
    "PSK-3DES-EDE-CBC-SHA:PSK-AES128-CBC-SHA:PSK-AES256-CBC-SHA";
// The PSK suites of kCipherList alone, for `PSKOnly`.
inline constexpr const char* kPskCipherList = "PSK-3DES-EDE-CBC-SHA:PSK-AES128-CBC-SHA:PSK-AES256-CBC-SHA";
inline constexpr const char* kGroupList = "X25519:P-256:P-384:P-521";

// What the callbacks of one connection need. Owned by the Client; must
// outlive the SSL handle it is attached to.
struct TlsSession {
  std::string identity;  // getId
  std::string psk;       // getPsk, whatever identity is asked about
  std::string sessId;
  log::Logger* log = nullptr;
  bool keylog = false;
  bool pskOnly = false;  // offer kPskCipherList instead of the context's list
  bool sawServerKeyExchange = false;
  std::string refusal;  // why our side failed the handshake, if it did
};

// The shared client context, or the reason it could not be built.
Result<asio::ssl::context*> clientContext();

// Attaches `s` to `ssl` and sets the server name: SNI and the name a
// certificate must match for a host name, the address for an IP literal.
Result<> prepareSsl(SSL* ssl, TlsSession* s, const std::string& serverName);

}  // namespace ostrell::nsca
