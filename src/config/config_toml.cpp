// The agent configuration file (TOML): the built-in default text and the
// decoder that lays a file over it.

#include <fmt/format.h>
#include <toml++/toml.h>

#include <cctype>
#include <string_view>

#include "base/bytesize.h"
#include "base/duration.h"
#include "base/paths.h"
#include "config/config.h"
#include "config/config_toml_guard.h"

namespace ostrell::config {

namespace {

constexpr char dfltConf[] =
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
    if (auto e = checkTomlText(text, source_)) return e;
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
    if (const auto* n = field(root, "ControlSocket")) {
      auto s = str(*n, "ControlSocket");
      if (!s) return s.error();
      if (!s->empty() && s->front() != '/')
        return at(*n, fmt::format("ControlSocket: must be an absolute path, got {}", quoteText(*s)));
      c.ControlSocket = s->empty() ? std::string() : paths::clean(*s);
    }
    if (const auto* n = field(root, "CheckTimeout")) {
      auto s = str(*n, "CheckTimeout");
      if (!s) return s.error();
      auto d = parseCheckDuration(*s);
      if (!d) return at(*n, fmt::format("CheckTimeout: {}", d.error().text()));
      c.CheckTimeout = *d;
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
    if (const auto* n = field(root, "Health")) {
      const toml::table* t = n->as_table();
      if (!t) return wrongType(*n, "Health", "a table");
      if (auto r = decodeHealth(*t, c.Health); !r) return r.error();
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
    if (const auto* v = field(t, "MaxCommandSize")) {
      const auto* i = v->as_integer();
      if (!i) return wrongType(*v, "NSCA.MaxCommandSize", "an integer");
      n.MaxCommandSize = i->get();
    }
    if (const auto* v = field(t, "HostUnreachableAsDown")) {
      const auto* b = v->as_boolean();
      if (!b) return wrongType(*v, "NSCA.HostUnreachableAsDown", "a boolean");
      n.HostUnreachableAsDown = b->get();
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

  Result<> decodeHealth(const toml::table& t, HealthConfig& h) const {
    if (const auto* v = field(t, "Service")) {
      auto s = str(*v, "Health.Service");
      if (!s) return fail(s.error());
      h.Service = std::move(*s);
    }
    if (const auto* v = field(t, "Interval")) {
      auto s = str(*v, "Health.Interval");
      if (!s) return fail(s.error());
      auto d = parseCheckDuration(*s);
      if (!d) return fail(at(*v, "Health.Interval: " + d.error().text()));
      if (d->ns < 1'000'000'000)
        return fail(at(*v, fmt::format("Health.Interval: must be at least 1s, got {}", formatDuration(d->ns))));
      h.Interval = *d;
    }
    return {};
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

std::string_view dfltConfBytes() { return {dfltConf, sizeof dfltConf - 1}; }

Result<> decodeConfig(Config& c, std::string_view text, std::string_view source) {
  if (auto e = Decoder(source).decode(text, c)) return fail(*e);
  return {};
}

}  // namespace ostrell::config
