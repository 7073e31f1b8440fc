/*
 * Builds one OpenSSL client context for the whole process and readies each connection's SSL handle
 * for its handshake. prepareSsl hangs a TlsSession on the handle, and the callbacks that build
 * installs in the context find it there again through sessionOf. It has to run before the
 * handshake: without the session the PSK callback gives no key. A callback can only return 0 to
 * refuse, so the reason travels back as text in the session's refusal field.
 */
#include "nsca/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstring>

namespace ostrell::nsca {
namespace {

// The index is reserved once, on first use; storing and looking up must share it, or a callback
// would read another slot.
int exIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

TlsSession* sessionOf(const SSL* ssl) { return static_cast<TlsSession*>(SSL_get_ex_data(ssl, exIndex())); }

// Takes the oldest queued error as the cause and drops the rest, so a later failure is not blamed
// on leftovers.
std::string opensslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof(buf));
  return buf;
}

// Plain PSK has no server key exchange; one arriving means the server offers
// an identity hint, which we refuse rather than answer.
void onMessage(int write_p, int, int content_type, const void* buf, size_t len, SSL* ssl, void*) {
  // The callback sees both directions and all record types; only handshake messages received
  // count, and their first byte is the message type.
  if (write_p || content_type != SSL3_RT_HANDSHAKE || len < 1) return;
  if (static_cast<const unsigned char*>(buf)[0] != SSL3_MT_SERVER_KEY_EXCHANGE) return;
  if (TlsSession* s = sessionOf(ssl)) s->sawServerKeyExchange = true;
}

unsigned int onPsk(SSL* ssl, const char* hint, char* identity, unsigned int maxIdentity, unsigned char* psk,
                   unsigned int maxPsk) {
  TlsSession* s = sessionOf(ssl);
  if (!s) return 0;
  // The flag catches a server key exchange even when the hint itself arrives as null. onMessage
  // has set it by now, since that message comes before the client needs its key.
  if (hint || s->sawServerKeyExchange) {
    s->refusal = "the server sent a PSK identity hint (server key exchange), which is not allowed";
    return 0;
  }
  // The identity is handed over with its closing NUL, so with room for 129 bytes an ID of 128
  // passes and one of 129 is refused.
  if (s->identity.size() + 1 > maxIdentity) {
    s->refusal = "the authentication ID is longer than " + std::to_string(maxIdentity - 1) + " bytes";
    return 0;
  }
  if (s->psk.empty() || s->psk.size() > maxPsk) {
    s->refusal = "the pre-shared key must be 1 to " + std::to_string(maxPsk) + " bytes long";
    return 0;
  }
  std::memcpy(identity, s->identity.c_str(), s->identity.size() + 1);
  std::memcpy(psk, s->psk.data(), s->psk.size());
  // The return value is the key's length, which is why an empty key is refused above: 0 means no
  // key.
  return static_cast<unsigned int>(s->psk.size());
}

void onKeylog(const SSL* ssl, const char* line) {
  TlsSession* s = sessionOf(ssl);
  if (!s || !s->keylog || !s->log) return;
  s->log->debug("KEYLOG_{}: {}", s->sessId, std::string(line) + "\n");
}

Result<asio::ssl::context*> build() {
  try {
    // Never freed: sessions on other threads may still hold it at exit.
    auto* ctx = new asio::ssl::context(asio::ssl::context::tls_client);
    SSL_CTX* c = ctx->native_handle();
    // The suites offered and the server key exchange that onMessage looks for belong to TLS 1.2
    // and earlier.
    if (SSL_CTX_set_min_proto_version(c, TLS1_VERSION) != 1 || SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION) != 1)
      return fail("nsca: setting the TLS versions: " + opensslError());
    if (SSL_CTX_set_cipher_list(c, kCipherList) != 1) return fail("nsca: setting the cipher suites: " + opensslError());
    if (SSL_CTX_set1_groups_list(c, kGroupList) != 1) return fail("nsca: setting the groups: " + opensslError());
    // With tickets and the session cache both off, no session is resumed and each connection makes
    // a full handshake.
    SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_psk_client_callback(c, onPsk);
    SSL_CTX_set_msg_callback(c, onMessage);
    SSL_CTX_set_keylog_callback(c, onKeylog);
    ctx->set_default_verify_paths();
    // This covers the suites with certificates; a PSK suite presents none, and there the shared
    // key proves the server.
    ctx->set_verify_mode(asio::ssl::verify_peer);
    return ctx;
  } catch (const std::exception& e) {
    return fail(std::string("nsca: building the TLS settings: ") + e.what());
  }
}

bool isIpLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

// A failure is kept like a success: build runs once, and later calls get the same error.
Result<asio::ssl::context*> clientContext() {
  static const Result<asio::ssl::context*> ctx = build();
  return ctx;
}

Result<> prepareSsl(SSL* ssl, TlsSession* s, const std::string& serverName) {
  if (SSL_set_ex_data(ssl, exIndex(), s) != 1) return fail("nsca: attaching session data: " + opensslError());
  if (s->pskOnly && SSL_set_cipher_list(ssl, kPskCipherList) != 1)
    return fail("nsca: setting the PSK cipher suites: " + opensslError());
  std::string name = serverName;
  // An IPv6 address may come in brackets: "[::1]" becomes "::1", the form inet_pton accepts.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (isIpLiteral(name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1)
      return fail("nsca: server address " + name + ": " + opensslError());
    // SNI carries host names only, so an address returns before it would be set.
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 || SSL_set1_host(ssl, name.c_str()) != 1)
    return fail("nsca: server name " + name + ": " + opensslError());
  return {};
}

}  // namespace ostrell::nsca
