// The [Icinga2] table: its decoding and rules, errors naming file and field,
// and the judging of the files it names (the key and password file readable
// by their owner alone).

#include "config/icinga2_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "config/config.h"
#include "support/temp_dir.h"

namespace ostrell::config {
namespace {

using ostrell::testing::TempDir;

TEST(Icinga2Endpoint, UrlsTakenApartOrRefused) {
  static const struct {
    const char* url;
    const char* host;  // nullptr: refused, with `why` in the text
    uint16_t port;
    const char* why;
  } cases[] = {
      {"https://master1:5665", "master1", 5665, ""},
      {"https://master1", "master1", 5665, ""},
      {"HTTPS://Master1.example.com:443/", "Master1.example.com", 443, ""},
      {"https://127.0.0.1:15665", "127.0.0.1", 15665, ""},
      {"https://[::1]:5665", "::1", 5665, ""},
      {"http://master1:5665", nullptr, 0, "not an https URL"},
      {"master1:5665", nullptr, 0, "not an https URL"},
      {"https://:5665", nullptr, 0, "no host"},
      {"https://master1:0", nullptr, 0, "the port is not a number from 1 to 65535"},
      {"https://master1:65536", nullptr, 0, "the port is not a number from 1 to 65535"},
      {"https://master1:", nullptr, 0, "the port is not a number from 1 to 65535"},
      {"https://u:p@master1", nullptr, 0, "a user, path or query has no place here"},
      {"https://master1/v1", nullptr, 0, "a user, path or query has no place here"},
      {"https://mas ter1", nullptr, 0, "not a host name or address"},
      {"https://[::1", nullptr, 0, "an IPv6 address without its closing bracket"},
  };
  for (const auto& c : cases) {
    // ASSERT rather than EXPECT guards both branches: a refused URL has no endpoint to read, and a
    // parsed one has no error, so the test stops before touching the wrong side of the result.
    auto e = parseIcinga2Endpoint(c.url);
    if (c.host) {
      ASSERT_TRUE(e) << c.url << ": " << e.error().text();
      EXPECT_EQ(e->host, c.host) << c.url;
      EXPECT_EQ(e->port, c.port) << c.url;
    } else {
      ASSERT_FALSE(e) << c.url;
      EXPECT_NE(e.error().text().find(c.why), std::string::npos) << e.error().text();
    }
  }
}

// The agent's defaults are decoded first and the file's text then goes over the same Config, so a
// value the file does not name keeps its default. The second half of the test takes texts that
// must be refused.
TEST(Icinga2Decode, EveryKeyAndErrorsNamingFileLineAndField) {
  Config c;
  ASSERT_TRUE(decodeConfig(c, dfltConfBytes(), "defaults"));
  EXPECT_FALSE(c.Icinga2) << "no [Icinga2] unless the file has one";
  std::vector<std::string> unknown;
  // The text sets the keys compared below and adds a misspelt `Endpoint = 1`. That key has a wrong
  // type as well, yet decoding succeeds: an unknown key is reported through `unknown`, not
  // refused.
  auto r = decodeConfig(c,
                        "[Icinga2]\nEndpoints = [\"https://m1:5665\", \"https://m2\"]\nCA = \"/etc/o/ca.crt\"\n"
                        "ServerName = \"master1\"\nUser = \"agent\"\nPasswordFile = \"/etc/o//pw\"\n"
                        "CreateMissing = true\nTemplate = \"generic-service\"\nEndpoint = 1\n",
                        "/etc/x.conf", &unknown);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(c.Icinga2);
  const Icinga2Config& ic = *c.Icinga2;
  ASSERT_EQ(ic.Endpoints.size(), 2u);
  EXPECT_EQ(ic.Endpoints[0].url, "https://m1:5665");
  EXPECT_EQ(ic.Endpoints[1].port, 5665);
  EXPECT_EQ(ic.CA, "/etc/o/ca.crt");
  EXPECT_EQ(ic.ServerName, "master1");
  EXPECT_EQ(ic.User, "agent");
  // Written as "/etc/o//pw" in the text: decoding tidies the doubled slash, so compare paths with
  // the tidied form.
  EXPECT_EQ(ic.PasswordFile, "/etc/o/pw");
  EXPECT_TRUE(ic.CreateMissing);
  EXPECT_EQ(ic.Template, "generic-service");
  // Decoding judges one value at a time, and validate() then judges the fields against each other.
  // This table passes because User comes with PasswordFile and CreateMissing comes with a
  // Template.
  EXPECT_TRUE(ic.validate("/etc/x.conf"));
  // Exactly one entry also shows that the correctly spelt keys were all recognised.
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_NE(unknown[0].find("'Endpoint'; did you mean 'Endpoints'?"), std::string::npos) << unknown[0];

  static const struct {
    const char* text;
    const char* err;
  } bad[] = {
      {"[Icinga2]\nEndpoints = \"https://m1\"\n",
       "/etc/x.conf:2:13: Icinga2.Endpoints: expected an array, got a string"},
      {"[Icinga2]\nEndpoints = []\n", "/etc/x.conf:2:13: Icinga2.Endpoints: an empty list names no endpoint"},
      {"[Icinga2]\nEndpoints = [\"https://a\", \"http://b\"]\n",
       "/etc/x.conf:2:27: Icinga2.Endpoints[2]: \"http://b\": not an https URL; write \"https://HOST:PORT\""},
      {"[Icinga2]\nCA = \"ca.crt\"\n", "/etc/x.conf:2:6: Icinga2.CA: must be an absolute path, got \"ca.crt\""},
      {"[Icinga2]\nPasswordFile = 7\n", "/etc/x.conf:2:16: Icinga2.PasswordFile: expected a string, got an integer"},
      {"[Icinga2]\nCreateMissing = \"yes\"\n",
       "/etc/x.conf:2:17: Icinga2.CreateMissing: expected a boolean, got a string"},
  };
  for (const auto& b : bad) {
    // A fresh Config for each text, so nothing an earlier row left behind can change the outcome.
    Config d;
    auto e = decodeConfig(d, b.text, "/etc/x.conf");
    ASSERT_FALSE(e) << b.text;
    EXPECT_EQ(e.error().text(), b.err);
  }
}

// base() has endpoints and a CA but no way to log in, so it is not valid by itself, as the
// "neither" row shows. Each row changes a copy, mostly so that one rule is broken, because
// validate() returns a single error and a second fault could hide the one under test. That is why
// the "no endpoints" and "no CA" rows also set a user and password file.
TEST(Icinga2Validate, RulesBetweenFieldsNameTheField) {
  auto base = [] {
    Icinga2Config c;
    c.Endpoints = {{"https://m1", "m1", 5665}};
    c.CA = "/ca";
    return c;
  };
  static const struct {
    const char* name;
    // The lambdas capture nothing and so convert to plain function pointers, which lets the table
    // be static. One that captured a local would not compile here.
    void (*set)(Icinga2Config&);
    const char* err;  // nullptr: valid
  } cases[] = {
      {"user", [](Icinga2Config& c) { c.User = "u", c.PasswordFile = "/pw"; }, nullptr},
      {"certificate", [](Icinga2Config& c) { c.Certificate = "/c", c.Key = "/k"; }, nullptr},
      {"neither", [](Icinga2Config&) {}, "f: Icinga2.User: required: Certificate and Key, or User and PasswordFile"},
      {"both", [](Icinga2Config& c) { c.User = "u", c.PasswordFile = "/pw", c.Certificate = "/c", c.Key = "/k"; },
       "f: Icinga2.Certificate: either Certificate and Key or User and PasswordFile, not both"},
      {"key alone", [](Icinga2Config& c) { c.Key = "/k"; }, "f: Icinga2.Certificate: required with Key"},
      {"password alone", [](Icinga2Config& c) { c.PasswordFile = "/pw"; },
       "f: Icinga2.User: required with PasswordFile"},
      {"no endpoints", [](Icinga2Config& c) { c.Endpoints.clear(), c.User = "u", c.PasswordFile = "/pw"; },
       "f: Icinga2.Endpoints: required: the API's URLs, such as [\"https://master1:5665\"]"},
      {"no CA", [](Icinga2Config& c) { c.CA.clear(), c.User = "u", c.PasswordFile = "/pw"; },
       "f: Icinga2.CA: required: the file of the CA that signed the core's certificate"},
      {"template", [](Icinga2Config& c) { c.User = "u", c.PasswordFile = "/pw", c.CreateMissing = true; },
       "f: Icinga2.Template: required with CreateMissing = true"},
  };
  for (const auto& k : cases) {
    Icinga2Config c = base();
    k.set(c);
    // "f" stands for the agent file's name and comes back at the front of the message. Unlike a
    // decoding error, these carry no line or column, just the file and the field.
    auto r = c.validate("f");
    if (!k.err) {
      EXPECT_TRUE(r) << k.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << k.name;
      EXPECT_EQ(r.error().text(), k.err) << k.name;
    }
  }
}

// First one good set of files is loaded, then copies of it are tried with a single file swapped
// for one of another mode, a symbolic link or a missing path. As the rest stays good, a refusal
// must come from the swapped file.
TEST(Icinga2Files, KeyAndPasswordReadableByOthersAreRefusedAndNeverInTheDescription) {
  TempDir dir;
  Icinga2Config c;
  c.Endpoints = {{"https://m1", "m1", 5665}};
  // Mode 0644 is fine for the CA, which is no secret. What matters there is who may write it, as
  // the 0664 row below shows.
  c.CA = dir.write("ca.crt", "-----BEGIN CERTIFICATE-----\n", 0644);
  c.User = "agent";
  c.PasswordFile = dir.write("pw", "s3cret\nignored\n", 0600);
  ASSERT_TRUE(c.loadFiles("/etc/x.conf"));
  // The password is the first line of its file without the newline, so "s3cret\nignored\n" gives
  // "s3cret". The CA text is kept whole, final newline included.
  EXPECT_EQ(c.password, "s3cret");
  EXPECT_EQ(c.caPem, "-----BEGIN CERTIFICATE-----\n");
  // Comparing the whole text, rather than searching it, proves that the loaded password is nowhere
  // in the description.
  EXPECT_EQ(c.describe(), "user agent at https://m1 (CA " + c.CA + ")");

  // One bit too many is enough: 0640 adds read for the group and 0604 read for others, and both
  // are refused for a secret file. An owner-only 0400 passes, so write permission for the owner is
  // not required. A certificate may be readable by all.
  static const struct {
    const char* field;
    mode_t mode;
    const char* err;  // nullptr: taken
  } cases[] = {
      {"PasswordFile", 0640, "is readable by group or others (mode 0640); refused"},
      {"PasswordFile", 0604, "is readable by group or others (mode 0604); refused"},
      {"PasswordFile", 0400, nullptr},
      {"Key", 0644, "is readable by group or others (mode 0644); refused"},
      {"Key", 0600, nullptr},
      {"CA", 0664, "is writable by group or others (mode 0664); refused"},
      {"Certificate", 0644, nullptr},
  };
  for (const auto& k : cases) {
    Icinga2Config d = c;
    // The mode is set again after writing because a umask can take bits away at creation: under
    // 022 a file asked for as 0664 becomes 0644, which would pass as a CA. The PasswordFile rows
    // also share one file name, and the mode given to open() has no effect on a file that already
    // exists.
    std::string f = dir.write(std::string("f-") + k.field, "x\n", k.mode);
    ::chmod(f.c_str(), k.mode);
    if (std::string(k.field) == "PasswordFile") d.PasswordFile = f;
    if (std::string(k.field) == "CA") d.CA = f;
    // A key or certificate row changes the login from password to certificate. Both files are
    // first written with good modes, then the one under test is pointed at `f`, so its partner
    // cannot be the cause of a refusal.
    if (std::string(k.field) == "Key" || std::string(k.field) == "Certificate") {
      d.User.clear(), d.PasswordFile.clear();
      d.Certificate = dir.write("crt", "c\n", 0644), d.Key = dir.write("key", "k\n", 0600);
      (std::string(k.field) == "Key" ? d.Key : d.Certificate) = f;
    }
    auto r = d.loadFiles("/etc/x.conf");
    if (!k.err) {
      EXPECT_TRUE(r) << k.field << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << k.field << " " << k.mode;
    // rfind with position 0 can match at the start alone, so this is a prefix test: agent file,
    // field, then the path of the offending file.
    EXPECT_EQ(r.error().text().rfind(std::string("/etc/x.conf: Icinga2.") + k.field + ": " + f + ": ", 0), 0u)
        << r.error().text();
    EXPECT_NE(r.error().text().find(k.err), std::string::npos) << r.error().text();
  }

  // The link points at the 0600 password file that loaded above, so being a link is the one reason
  // left to refuse it.
  Icinga2Config linked = c;
  linked.PasswordFile = dir.sub("link");
  ASSERT_EQ(::symlink(c.PasswordFile.c_str(), linked.PasswordFile.c_str()), 0);
  auto r = linked.loadFiles("/etc/x.conf");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("is a symbolic link; refused"), std::string::npos) << r.error().text();

  // This path is never created. The message must give both the field and the path that could not
  // be opened.
  Icinga2Config missing = c;
  missing.PasswordFile = dir.sub("none");
  r = missing.loadFiles("/etc/x.conf");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "/etc/x.conf: Icinga2.PasswordFile: open " + missing.PasswordFile + ": no such file or directory");
}

}  // namespace
}  // namespace ostrell::config
