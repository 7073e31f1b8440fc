// What our client hello carries: versions, suites in order, groups, SNI.
#include <gtest/gtest.h>

#include <map>

#include "helpers.h"
#include "support/scripted_tls_server.h"

namespace ostrell::nsca {
namespace {

using namespace std::chrono_literals;
using ostrell::testing::HelloCatcher;

struct Hello {
  uint16_t version = 0;
  std::vector<uint16_t> suites;
  std::map<uint16_t, std::string> ext;  // type -> body
  std::vector<uint16_t> extOrder;
};

uint16_t u16(const std::string& s, size_t i) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[i]) << 8 | static_cast<unsigned char>(s[i + 1]));
}

// Parses a ClientHello handshake message; throws std::out_of_range on a short one.
Hello parse(const std::string& h) {
  Hello out;
  if (h.at(0) != 1) throw std::out_of_range("not a client hello");
  size_t i = 4;
  out.version = u16(h, i);
  i += 2 + 32;
  i += 1 + static_cast<unsigned char>(h.at(i));  // session id
  size_t n = u16(h, i);
  i += 2;
  for (size_t k = 0; k < n; k += 2) out.suites.push_back(u16(h, i + k));
  i += n;
  i += 1 + static_cast<unsigned char>(h.at(i));  // compression methods
  size_t end = i + 2 + u16(h, i);
  i += 2;
  while (i + 4 <= end) {
    uint16_t type = u16(h, i), len = u16(h, i + 2);
    out.ext[type] = h.substr(i + 4, len);
    out.extOrder.push_back(type);
    i += 4 + len;
  }
  return out;
}

Hello helloFrom(const std::string& server, bool ipv6, bool pskOnly = false) {
  HelloCatcher catcher(ipv6);
  EXPECT_TRUE(catcher.ok());
  asio::io_context io;
  ClientOptions o = test::quick();
  o.connectLimit = 2000ms;
  o.pskOnly = pskOnly;
  auto fut =
      asio::co_spawn(io, Client::NewClient(io.get_executor(), "id", server, catcher.port(), "key", nullptr, false, o),
                     asio::use_future);
  std::thread t([&] { io.run(); });
  std::string body = catcher.waitHello(5s);
  t.join();  // the client fails once the catcher hangs up
  EXPECT_FALSE(fut.get());
  EXPECT_FALSE(body.empty()) << server;
  return body.empty() ? Hello{} : parse(body);
}

TEST(ClientHello, VersionsSuitesGroups) {
  Hello h = helloFrom("127.0.0.1", false);
  EXPECT_EQ(h.version, 0x0303);                         // TLS 1.2 at most
  EXPECT_FALSE(h.ext.count(43));                        // no supported_versions: no TLS 1.3
  EXPECT_FALSE(h.ext.count(51));                        // no key shares
  EXPECT_FALSE(h.ext.count(35) && !h.ext[35].empty());  // no ticket offered
  // The described order, minus what this OpenSSL no longer offers (3DES),
  // then the renegotiation signalling value OpenSSL always adds.
  std::vector<uint16_t> want = {0xCCA8, 0xCCA9, 0xC02F, 0xC030, 0xC02B, 0xC02C, 0xC013, 0xC009, 0xC014,
                                0xC00A, 0x009C, 0x009D, 0x002F, 0x0035, 0x008C, 0x008D, 0x00FF};
  EXPECT_EQ(h.suites, want);
  ASSERT_TRUE(h.ext.count(10));
  // X25519, P-256, P-384, P-521.
  EXPECT_EQ(h.ext[10], std::string("\x00\x08\x00\x1d\x00\x17\x00\x18\x00\x19", 10));
  EXPECT_FALSE(h.ext.count(0));  // no SNI for an address
}

TEST(ClientHello, ServerNameOnlyForHostNames) {
  static const struct {
    std::string server;
    bool ipv6;
    bool sni;
  } cases[] = {{"localhost", false, true}, {"127.0.0.1", false, false}, {"[::1]", true, false}};
  for (const auto& tc : cases) {
    Hello h = helloFrom(tc.server, tc.ipv6);
    EXPECT_EQ(h.ext.count(0) == 1, tc.sni) << tc.server;
    if (tc.sni) {
      EXPECT_EQ(h.ext[0], std::string("\x00\x0c\x00\x00\x09localhost", 14));
    }
  }
}

// With PSKOnly the hello offers the PSK suites alone (3DES gone as above),
// so no server can take the session with a certificate instead of the key;
// the versions and groups are as always.
TEST(ClientHello, PskOnlyOffersOnlyThePskSuites) {
  Hello h = helloFrom("localhost", false, true);
  EXPECT_EQ(h.version, 0x0303);
  EXPECT_EQ(h.suites, (std::vector<uint16_t>{0x008C, 0x008D, 0x00FF}));
  EXPECT_TRUE(h.ext.count(0));  // the name is still sent
}

}  // namespace
}  // namespace ostrell::nsca
