/*
 * Takes apart the endpoint URLs of the Icinga 2 API, checks the settings that go with them and
 * loads the credential files into memory. The validate step has to pass before loadFiles, which
 * picks the certificate or the password road by Certificate alone. Each file goes through one
 * helper that judges folder, file and size before its bytes are kept. Failures come back as
 * results that name the source and the field.
 */
#include "config/icinga2_config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>

#include "base/paths.h"
#include "base/quote.h"

namespace ostrell::config {

namespace {

// Ends the refusal of a file whoever may change could put words in the
// core's mouth: a CA of their own, a certificate, a key.
constexpr std::string_view kTrustWhy = "could make the agent trust a core of their own or speak as another";
constexpr std::string_view kSecretWhy = "could read the agent's credentials for the core";

bool hasSchemeHttps(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  return true;
}

bool hostChar(char ch) {
  auto c = static_cast<unsigned char>(ch);
  return std::isalnum(c) || ch == '-' || ch == '.' || ch == '_';
}

// Reads the PEM or password file of `field` after judging it and the
// folders on its way; `secret`: readable by its owner alone.
Result<std::string> readJudged(std::string_view source, std::string_view field, const std::string& path, bool secret) {
  auto at = [&](std::string_view msg) { return Error(fmt::format("{}: Icinga2.{}: {}", source, field, msg)); };
  if (path.empty() || path.front() != '/')
    return fail(at(fmt::format("must be an absolute path, got {}", quoteText(path))));
  const std::string why(secret ? kSecretWhy : kTrustWhy);
  const std::string clean = paths::clean(path);
  const std::string dir = paths::dir(clean);
  // Cuts the last part off the cleaned path: "/etc/x/ca.pem" has a folder of 6 characters, so the
  // name starts at 7. Directly under the root the folder is itself the slash, so the name starts
  // at 1.
  const std::string name = clean.substr(dir == "/" ? 1 : dir.size() + 1);
  // The file is opened through the descriptor of the folder just judged, and fstat then asks the
  // open file, so the checks and the reads concern the same file even if the path is changed
  // meanwhile.
  auto dirFd = paths::openOwnDir(dir, why);
  // The text gains the source and field, while tag and code are carried over so that a caller can
  // still tell the kinds of failure apart.
  if (!dirFd) return fail(Error(at(dirFd.error().text()).msg, dirFd.error().tag, dirFd.error().code));
  auto fd = paths::openOwnFile(dirFd->get(), dir, name, O_RDONLY, 0, why);
  if (!fd) return fail(Error(at(fd.error().text()).msg, fd.error().tag, fd.error().code));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(at(errnoError("stat", clean, errno).text()));
  // Any bit for group or others refuses a secret, not just the read bits: 0600 and 0400 pass, 0640
  // and 0610 do not.
  if (secret && (st.st_mode & (S_IRWXG | S_IRWXO)))
    return fail(Error(at(fmt::format("{}: is readable by group or others (mode {:04o}); refused, since they {} "
                                     "(chmod go-rwx {})",
                                     clean, static_cast<unsigned>(st.st_mode & 07777), why, clean))
                          .msg,
                      paths::kUntrustedTag));
  if (static_cast<uint64_t>(st.st_size) > kMaxPemFile)
    return fail(at(fmt::format("{}: is larger than {} bytes", clean, kMaxPemFile)));
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(at(errnoError("read", clean, errno).text()));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The size from fstat may be out of date by now if the file grows while it is read, so the
    // limit is applied again to the bytes received. Exactly kMaxPemFile bytes still pass.
    if (out.size() > kMaxPemFile) return fail(at(fmt::format("{}: is larger than {} bytes", clean, kMaxPemFile)));
  }
  if (out.empty()) return fail(at(fmt::format("{}: is empty", clean)));
  return out;
}

}  // namespace

Result<Icinga2Endpoint> parseIcinga2Endpoint(std::string_view url) {
  auto bad = [&](std::string_view why) {
    return fail(fmt::format("{}: {}; write \"https://HOST:PORT\"", quoteText(url), why));
  };
  if (!hasSchemeHttps(url)) return bad("not an https URL");
  std::string_view rest = url.substr(8);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.find_first_of("/?#@") != std::string_view::npos) return bad("a user, path or query has no place here");
  Icinga2Endpoint e;
  std::string_view portText;
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return bad("an IPv6 address without its closing bracket");
    e.host = std::string(rest.substr(1, close - 1));
    if (e.host.empty() || e.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos)
      return bad("not an IPv6 address in brackets");
    rest.remove_prefix(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return bad("text after the address");
    if (!rest.empty()) portText = rest.substr(1);
  } else {
    const size_t colon = rest.find(':');
    // Without a colon the count is npos and the whole rest is the host. An IPv6 address without
    // brackets fails: "fe80::1" gives the host "fe80" and the port text ":1", which is no number.
    e.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) portText = rest.substr(colon + 1);
    if (e.host.empty()) return bad("no host");
    for (char c : e.host)
      if (!hostChar(c)) return bad("not a host name or address");
  }
  if (portText.data() != nullptr) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), v);
    // The parse must use up the whole text, which refuses "5665x". Since v is wider than 16 bits,
    // 70000 is caught by the range here instead of being cut short by the cast below.
    if (portText.empty() || ec != std::errc() || p != portText.data() + portText.size() || v < 1 || v > 65535)
      return bad("the port is not a number from 1 to 65535");
    e.port = static_cast<uint16_t>(v);
  }
  e.url = std::string(url.ends_with('/') ? url.substr(0, url.size() - 1) : url);
  return e;
}

std::string Icinga2Config::describe() const {
  std::string out = clientCertificate() ? fmt::format("certificate {}", Certificate) : fmt::format("user {}", User);
  out += " at ";
  for (size_t i = 0; i < Endpoints.size(); ++i) out += (i ? ", " : "") + Endpoints[i].url;
  out += fmt::format(" (CA {}{}", CA, SystemCA ? " and the system's" : "");
  if (!ServerName.empty()) out += fmt::format(", name {}", ServerName);
  if (CreateMissing) out += fmt::format(", creating what is missing from template {}", Template);
  return out + ")";
}

Result<> Icinga2Config::validate(std::string_view source) const {
  auto at = [&](std::string_view field, std::string_view msg) {
    return fail(fmt::format("{}: Icinga2.{}: {}", source, field, msg));
  };
  if (Endpoints.empty()) return at("Endpoints", "required: the API's URLs, such as [\"https://master1:5665\"]");
  if (CA.empty()) return at("CA", "required: the file of the CA that signed the core's certificate");
  // Either half of a pair counts as choosing that road, so that a lone Key or PasswordFile is
  // reported as missing its partner.
  const bool cert = !Certificate.empty() || !Key.empty();
  const bool user = !User.empty() || !PasswordFile.empty();
  if (cert && user)
    return at(Certificate.empty() ? "Key" : "Certificate",
              "either Certificate and Key or User and PasswordFile, not both");
  if (!cert && !user) return at("User", "required: Certificate and Key, or User and PasswordFile");
  if (cert && Certificate.empty()) return at("Certificate", "required with Key");
  if (cert && Key.empty()) return at("Key", "required with Certificate");
  if (user && User.empty()) return at("User", "required with PasswordFile");
  if (user && PasswordFile.empty()) return at("PasswordFile", "required with User");
  if (User.find(':') != std::string::npos) return at("User", "a user name holds no ':'");
  if (CreateMissing && Template.empty()) return at("Template", "required with CreateMissing = true");
  return {};
}

Result<> Icinga2Config::loadFiles(std::string_view source) {
  auto ca = readJudged(source, "CA", CA, false);
  if (!ca) return fail(ca.error());
  caPem = std::move(*ca);
  if (clientCertificate()) {
    auto crt = readJudged(source, "Certificate", Certificate, false);
    if (!crt) return fail(crt.error());
    auto key = readJudged(source, "Key", Key, true);
    if (!key) return fail(key.error());
    // Stored only once both files have been read, so a key that fails leaves no new certificate
    // beside an old key.
    certPem = std::move(*crt);
    keyPem = std::move(*key);
    return {};
  }
  auto pw = readJudged(source, "PasswordFile", PasswordFile, true);
  if (!pw) return fail(pw.error());
  // The first line is the password; a line feed after it is no part of it.
  const size_t nl = pw->find_first_of("\r\n");
  // If no line end is found, nl is npos and the whole text is taken. Spaces are kept, and
  // "abc\r\n" gives "abc".
  password = pw->substr(0, nl);
  if (password.empty())
    return fail(fmt::format("{}: Icinga2.PasswordFile: {}: the first line is empty", source, PasswordFile));
  return {};
}

}  // namespace ostrell::config
