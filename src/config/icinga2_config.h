#pragma once
// The [Icinga2] table: results straight into Icinga 2 over its REST API.
// Decoded from the agent file (config_toml.cpp), its files read and judged at
// set-up (`loadFiles`), then read-only like the rest of `Config`. The secrets
// (the key, the password) live here and nowhere else: never logged, never
// printed by `-t` (`describe` names the road, not the key).

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace ostrell::config {

// Icinga 2's API port.
inline constexpr uint16_t kDefaultIcinga2Port = 5665;
// A PEM file the agent reads: a CA bundle, a certificate chain, a key.
inline constexpr size_t kMaxPemFile = 1 << 20;

// One endpoint as written ("https://master1:5665"), taken apart.
struct Icinga2Endpoint {
  std::string url;   // as written, without a trailing slash
  std::string host;  // a name, an IPv4 address, or an IPv6 address without brackets
  uint16_t port = kDefaultIcinga2Port;
  bool operator==(const Icinga2Endpoint&) const = default;
};

// "https://HOST[:PORT][/]": the scheme https only (case aside), a host, a
// port from 1 to 65535 (5665 when left out), no user, path or query.
Result<Icinga2Endpoint> parseIcinga2Endpoint(std::string_view url);

struct Icinga2Config {
  std::vector<Icinga2Endpoint> Endpoints;  // tried in order, as `Server` lists are
  std::string CA;                          // the CA that signed the core's certificate
  // `ServerName`: the name the core's certificate must carry when it is not
  // the host dialled (Icinga's certificates carry the node name).
  std::string ServerName;
  std::string Certificate;  // with Key: a client certificate (Icinga's PKI)
  std::string Key;
  std::string User;  // with PasswordFile: an API user
  std::string PasswordFile;
  // `CreateMissing`: a service (or host) the core does not know is created
  // from `Template` and the result sent again.
  bool CreateMissing = false;
  std::string Template;
  // Whether the system's trust store is used beside `CA` (off: `CA` alone).
  bool SystemCA = false;

  // Read at set-up from the files above, judged as the spool's files are.
  std::string caPem;
  std::string certPem;
  std::string keyPem;    // secret
  std::string password;  // secret: the password file's first line
  // The agent's host identifier (HostID), the results' `check_source`.
  std::string checkSource;

  bool clientCertificate() const { return !Certificate.empty(); }
  // The road for `-t` and the log: "user ostrell-agent at https://a:5665,
  // https://b:5665 (CA /etc/..., name master1)". Never a secret.
  std::string describe() const;
  // The rules between fields, with errors naming `source` and the field.
  Result<> validate(std::string_view source) const;
  // Reads CA, Certificate, Key and PasswordFile. Each must be a regular
  // file, owned by root or the agent's user, in folders only they may
  // write, writable by no one else; the key and the password file also
  // readable by no one else. Errors name `source` and the field.
  Result<> loadFiles(std::string_view source);
};

}  // namespace ostrell::config
