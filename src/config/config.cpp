#include "config/config.h"

#include <sys/utsname.h>
#include <toml++/toml.h>

#include <cerrno>
#include <string_view>

#include "base/bytesize.h"
#include "base/duration.h"
#include "base/paths.h"
#include "base/validate.h"

namespace ostrell::config {

namespace {

constexpr std::string_view kDefaultSource = "built-in default configuration";

constexpr char kDfltConf[] =
    "# NscaNgID = \"host.example.com\"\n"
    "ConfDir = \"/etc/ostrell/checks\"\n"
    "\n"
    "[NSCA]\n"
    "Server = \"" OSTRELL_DEFAULT_SERVER
    "\"\n"
    "Port = 5668\n";

bool sameFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

// The node for a field: the key spelt exactly as the field first, otherwise
// the first key that matches it without regard to case.
const toml::node* field(const toml::table& t, std::string_view name) {
  if (const toml::node* n = t.get(name)) return n;
  for (const auto& [k, v] : t)
    if (sameFold(k.str(), name)) return &v;
  return nullptr;
}

std::string_view typeName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a float";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date-time";
    default:
      return "nothing";
  }
}

// Decodes one TOML document over an existing Config. Errors name the file,
// the line and column, and the key.
class Decoder {
 public:
  explicit Decoder(std::string_view source) : source_(source) {}

  MaybeError decode(std::string_view text, Config& c) const {
    toml::table root;
    try {
      root = toml::parse(text, source_);
    } catch (const toml::parse_error& e) {
      return Error(
          fmt::format("{}:{}:{}: {}", source_, e.source().begin.line, e.source().begin.column, e.description()));
    } catch (const std::exception& e) {
      return Error(fmt::format("{}: {}", source_, e.what()));
    }

    if (const auto* n = field(root, "NscaNgID")) {
      auto s = str(*n, "NscaNgID");
      if (!s) return s.error();
      c.HostID = std::move(*s);
    }
    if (const auto* n = field(root, "ConfDir")) {
      auto s = str(*n, "ConfDir");
      if (!s) return s.error();
      c.ConfDir = std::move(*s);
    }
    if (const auto* n = field(root, "Splay")) {
      const auto* b = n->as_boolean();
      if (!b) return wrongType(*n, "Splay", "a boolean");
      c.Splay = b->get();
    }
    if (const auto* n = field(root, "MaxConcurrent")) {
      const auto* i = n->as_integer();
      if (!i) return wrongType(*n, "MaxConcurrent", "an integer");
      if (i->get() < 1) return at(*n, fmt::format("MaxConcurrent: {} is less than 1", i->get()));
      c.MaxConcurrent = i->get();
    }
    if (const auto* n = field(root, "NSCA")) {
      const toml::table* t = n->as_table();
      if (!t) return wrongType(*n, "NSCA", "a table");
      if (!c.NscaConfig) c.NscaConfig = std::make_shared<NscaNgConfig>();
      if (auto e = decodeNsca(*t, *c.NscaConfig)) return e;
    }
    if (const auto* n = field(root, "Spool")) {
      const toml::table* t = n->as_table();
      if (!t) return wrongType(*n, "Spool", "a table");
      if (!c.Spool) c.Spool.emplace();
      if (auto e = decodeSpool(*t, *c.Spool)) return e;
    }
    return std::nullopt;
  }

 private:
  MaybeError decodeNsca(const toml::table& t, NscaNgConfig& n) const {
    if (const auto* v = field(t, "Server")) {
      auto s = str(*v, "NSCA.Server");
      if (!s) return s.error();
      n.Server = std::move(*s);
    }
    if (const auto* v = field(t, "Port")) {
      const auto* i = v->as_integer();
      if (!i) return wrongType(*v, "NSCA.Port", "an integer");
      int64_t p = i->get();
      if (p < 0 || p > 65535) return at(*v, fmt::format("NSCA.Port: {} is out of range 0 to 65535", p));
      n.Port = static_cast<uint16_t>(p);
    }
    if (const auto* v = field(t, "AuthID")) {
      auto s = str(*v, "NSCA.AuthID");
      if (!s) return s.error();
      n.AuthID = std::move(*s);
    }
    if (const auto* v = field(t, "PSK")) {
      auto s = str(*v, "NSCA.PSK");
      if (!s) return s.error();
      n.PSK = std::move(*s);
    }
    return std::nullopt;
  }

  MaybeError decodeSpool(const toml::table& t, SpoolConfig& sp) const {
    if (const auto* v = field(t, "Dir")) {
      auto s = str(*v, "Spool.Dir");
      if (!s) return s.error();
      if (!s->empty() && s->front() != '/')
        return at(*v, fmt::format("Spool.Dir: must be an absolute path, got {}", quoteText(*s)));
      sp.Dir = s->empty() ? std::string() : paths::clean(*s);
    }
    if (const auto* v = field(t, "MaxSize")) {
      uint64_t size = 0;
      if (const auto* i = v->as_integer()) {
        if (i->get() < 0) return at(*v, fmt::format("Spool.MaxSize: must be positive, got {}", i->get()));
        size = static_cast<uint64_t>(i->get());
      } else {
        auto s = str(*v, "Spool.MaxSize");
        if (!s) return s.error();
        auto parsed = parseByteSize(*s);
        if (!parsed) return at(*v, "Spool.MaxSize: " + parsed.error().text());
        size = *parsed;
      }
      if (size == 0) return at(*v, "Spool.MaxSize: must be positive, got 0");
      sp.MaxSize = size;
    }
    if (const auto* v = field(t, "MaxAge")) {
      auto s = str(*v, "Spool.MaxAge");
      if (!s) return s.error();
      auto ns = parseDuration(*s);
      if (!ns) return at(*v, "Spool.MaxAge: " + ns.error().text());
      if (*ns < 1'000'000'000)
        return at(*v, fmt::format("Spool.MaxAge: must be at least 1s, got {}", formatDuration(*ns)));
      sp.MaxAge = *ns;
    }
    return std::nullopt;
  }

  Result<std::string> str(const toml::node& n, std::string_view key) const {
    if (const auto* s = n.as_string()) return s->get();
    return fail(wrongType(n, key, "a string"));
  }

  Error wrongType(const toml::node& n, std::string_view key, std::string_view want) const {
    return at(n, fmt::format("{}: expected {}, got {}", key, want, typeName(n)));
  }

  Error at(const toml::node& n, std::string_view msg) const {
    const auto& b = n.source().begin;
    return Error(fmt::format("{}:{}:{}: {}", source_, b.line, b.column, msg));
  }

  std::string source_;
};

}  // namespace

const Error& ErrNoLog() {
  static const Error e("missing logger when setting up Config", "ErrNoLog");
  return e;
}

std::string_view dfltConfBytes() { return {kDfltConf, sizeof kDfltConf - 1}; }

Result<std::unique_ptr<Config>> NewConfig(const std::string& confPathIn, bool enableKeylog, log::Logger& log,
                                          LoadMode mode) {
  std::string confPath = confPathIn;
  if (confPath.empty()) {
    log.debug("daemon.NewConfig: No confPath provided, using default: {}", dfltConfPath);
    confPath = dfltConfPath;
  } else {
    log.debug("daemon.NewConfig: Attempting to use confPath: {}", confPath);
  }

  auto resolved = paths::canonicalise(confPath);
  Result<bool> present = resolved ? paths::exists(*resolved) : Result<bool>(fail(resolved.error()));
  if (!present) {
    log.error("conf.NewConfig: Received error when resolving confPath: {}", present.error().text());
    return fail(present.error());
  }
  const std::string& path = *resolved;
  log.debug("daemon.NewConfig: Resolved confPath to '{}'", path);

  std::string content;
  if (*present) {
    log.debug("conf.NewConfig: confPath exists");
    auto r = paths::readFile(path);
    if (!r) {
      log.error("conf.NewConfig: Received error when reading '{}': {}", path, r.error().text());
      return fail(r.error());
    }
    content = std::move(*r);
    log.debug("conf.NewConfig: Conf '{}' is {} bytes.", path, content.size());
  } else if (mode == LoadMode::Check) {
    log.debug("daemon.NewConfig: '{}' does not exist; a start would write the default configuration there.", path);
  } else if (auto e = writeDefaultExampleConf(path)) {
    log.error("daemon.NewConfig: Received error when writing default/example configs: {}", e->text());
  }

  auto c = std::make_unique<Config>();
  c->mode = mode;
  if (auto e = decodeConfig(*c, dfltConfBytes(), kDefaultSource)) {
    log.error("conf.NewConfig: Received error when parsing default config: {}", e->text());
    return fail(*e);
  }
  if (!content.empty()) {
    if (auto e = decodeConfig(*c, content, path)) {
      log.error("conf.NewConfig: Received error when parsing real config: {}", e->text());
      return fail(*e);
    }
    c->confPath = path;
  }

  log.debug("daemon.NewConfig: Config parsed.");
  c->debug = enableKeylog;

  if (auto e = c->Setup(&log)) {
    log.debug("daemon.NewConfig: Received error when setting up config: {}", e->text());
    return fail(*e);
  }
  return c;
}

MaybeError decodeConfig(Config& c, std::string_view text, std::string_view source) {
  return Decoder(source).decode(text, c);
}

MaybeError Config::Setup(log::Logger* log) {
  if (!log) return ErrNoLog();
  // `setupOS` is the supervisor's now (exec/supervisor.h): its queues are
  // subscribed once, before the first configuration is read, and serve every
  // generation. The line still marks this step of the set-up.
  log->debug("conf.Config.Setup: Set up signal traps/handlers.");
  if (auto e = setHostID(*log)) {
    log->debug("conf.Config.Setup: Received error when setting up hostname: {}", e->text());
    return e;
  }
  setAuthID(*log);
  if (auto e = validate()) {
    log->error("conf.Config.Setup: Failed to validate Config: {}", e->text());
    return e;
  }
  if (auto e = getChecks(*log)) {
    log->debug("conf.Config.Setup: Received error when setting up checks: {}", e->text());
    return e;
  }
  return std::nullopt;
}

MaybeError Config::setHostID(log::Logger& log) {
  if (HostID && !HostID->empty()) {
    log.debug("daemon.Config.setHostID: Host ID already set; skipping.");
    return std::nullopt;
  }
  struct utsname u {};
  if (::uname(&u) != 0) {
    Error e = errnoError("uname", "", errno);
    log.error("daemon.Config.setHostID: Received error when getting hostname: {}", e.text());
    return e;
  }
  HostID = std::string(u.nodename);
  return std::nullopt;
}

void Config::setAuthID(log::Logger& log) {
  if (!NscaConfig) return;  // validation reports the missing table
  if (NscaConfig->AuthID && !NscaConfig->AuthID->empty()) {
    log.debug("daemon.Config.setAuthID: Authentication ID already set; skipping.");
    return;
  }
  NscaConfig->AuthID = HostID.value_or("");
}

MaybeError Config::validate() const {
  ::ostrell::validate::Report r;
  if (!NscaConfig)
    r.fail("Config.NscaConfig", "NscaConfig", "required");
  else
    NscaConfig->validateInto(r, "Config.NscaConfig");
  return r.toError();
}

}  // namespace ostrell::config
