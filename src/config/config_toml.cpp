// The agent configuration file (TOML): the built-in default text and the
// decoder that lays a file over it.

#include <fmt/format.h>
#include <toml++/toml.h>

#include <cctype>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bytesize.h"
#include "base/duration.h"
#include "base/paths.h"
#include "config/config.h"
#include "config/config_toml_guard.h"
#include "config/limits.h"
#include "config/readers_fields.h"
#include "config/unknown_keys.h"

namespace ostrell::config {

namespace {

// Decoded ahead of the file by NewConfig, so a key set here is a default. OSTRELL_DEFAULT_SERVER
// has to be a string literal for the pieces to join, and its text lands inside TOML quotes. The
// first line is a TOML comment and sets no host ID. Adding a PSK here would break NewConfig's
// assumption that a key found after decoding came from the file.
constexpr char kDefaultConf[] =
    "# NscaNgID = \"host.example.com\"\n"
    "ConfDir = \"/etc/ostrell/checks\"\n"
    "\n"
    "[NSCA]\n"
    "Server = \"" OSTRELL_DEFAULT_SERVER
    "\"\n"
    "Port = 5668\n";

// The length test comes first so that one index is valid in both strings. The casts matter because
// std::tolower is undefined for a negative char, which a non-ASCII byte can be. "confdir" matches
// "ConfDir"; "conf_dir" does not.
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
  // toml++ keeps a table sorted by key, so "first" means sort order and not file order: with both
  // SERVER and server but no Server, SERVER is used. The returned pointer leads into the table and
  // is valid only while that lives.
  for (const auto& [k, v] : t)
    if (sameFold(k.str(), name)) return &v;
  return nullptr;
}

// Each text carries its article so that it fits after "got" in wrongType's message.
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

// How the agent file finds a key and reads a value, for readRecord and for
// the keys read by hand. Errors name the file, the line and column, and the
// key.
struct TomlFormat {
  using Record = const toml::table*;
  using Value = const toml::node*;
  // Selects the agent file's column of the fields table. A field whose name there is null has no
  // key in this format, which is why unknownKeys tests for null before adding one.
  static constexpr const char* Keys::*key = &Keys::toml;

  // Only a view: the string behind it must outlive this object. Decoder keeps that string as its
  // own member.
  std::string_view source;

  std::optional<Value> find(const Record& t, const char* k) const {
    if (const toml::node* n = field(*t, k)) return n;
    return std::nullopt;
  }
  bool isNull(const Value&) const { return false; }  // TOML has no null

  Error error(const Value& v, const std::string& at, std::string_view msg) const {
    return place(*v, fmt::format("{}: {}", at, msg));
  }
  // The agent file words the port rule its own way.
  Error portError(const Value& v, const std::string& at, int64_t n) const {
    return error(v, at, fmt::format("{} is out of range 0 to 65535", n));
  }
  Error wrongType(const toml::node& n, std::string_view at, std::string_view want) const {
    return place(n, fmt::format("{}: expected {}, got {}", at, want, typeName(n)));
  }
  Error place(const toml::node& n, std::string_view msg) const {
    const auto& b = n.source().begin;
    return Error(fmt::format("{}:{}:{}: {}", source, b.line, b.column, msg));
  }

  // The kind of text wanted makes no difference here: a TOML string is copied as it is, and other
  // types are refused, not converted.
  Result<std::string> text(const Value& v, std::string_view at, Want = Want::Text) const {
    if (const auto* s = v->as_string()) return s->get();
    return fail(wrongType(*v, at, "a string"));
  }
  Result<bool> boolean(const Value& v, std::string_view at) const {
    if (const auto* b = v->as_boolean()) return b->get();
    return fail(wrongType(*v, at, "a boolean"));
  }
  Result<int64_t> integer(const Value& v, std::string_view at) const {
    // Matches integer nodes alone, so a float such as 5.0 is refused even though its value is
    // whole.
    if (const auto* i = v->as_integer()) return i->get();
    return fail(wrongType(*v, at, "an integer"));
  }
  Result<std::vector<Value>> items(const Value& v, std::string_view at) const {
    const toml::array* a = v->as_array();
    if (!a) return fail(wrongType(*v, at, "an array"));
    std::vector<Value> out;
    // The elements stay in the parsed document; the vector holds pointers that end with it.
    for (const toml::node& n : *a) out.push_back(&n);
    return out;
  }
  Result<Record> record(const Value& v, std::string_view at) const {
    if (const toml::table* t = v->as_table()) return t;
    return fail(wrongType(*v, at, "a table"));
  }
};

// The keys the decoder below reads by hand, per table; the [NSCA] table
// also has every key of the fields table's agent-file column.
constexpr std::string_view kRootKeys[] = {"NscaNgID",      "ConfDir",      "Splay",  "MaxConcurrent",
                                          "ControlSocket", "CheckTimeout", "NSCA",   "Spool",
                                          "Health",        "Cgroups",      "Icinga2"};
// These lists serve only the unknown-key warnings and have to be kept in step with the decoder by
// hand. A key read below but not listed here would still take effect, yet be reported as ignored.
constexpr std::string_view kNscaKeys[] = {"Server", "KeepAlive", "Sessions"};
constexpr std::string_view kSpoolKeys[] = {"Dir", "MaxSize", "MaxAge", "ReplayRate", "Replay", "ReplayAllWithin"};
constexpr std::string_view kHealthKeys[] = {"Service", "Interval"};
constexpr std::string_view kCgroupsKeys[] = {"Enabled", "Parent", "MemoryMax", "PidsMax", "CpuMax"};
constexpr std::string_view kIcinga2Keys[] = {"Endpoints", "CA",   "ServerName",   "SystemCA",      "Certificate",
                                             "Key",       "User", "PasswordFile", "CreateMissing", "Template"};

std::vector<KeyAt> keysOf(const toml::table& t) {
  std::vector<KeyAt> out;
  for (const auto& [k, v] : t) {
    // Takes the key's own position, where a misspelling sits, while decoding errors point at the
    // value.
    const auto& b = k.source().begin;
    out.push_back({std::string(k.str()), b.line, b.column});
  }
  return out;
}

// Every key of the file that no part of the decoder reads. Keys match
// without regard to case, as the decoder finds them.
void unknownKeys(const toml::table& root, std::vector<std::string>& out) {
  warnUnknown(keysOf(root), kRootKeys, true, out);
  auto inner = [&](std::string_view name, std::vector<std::string_view> known) {
    const toml::node* n = field(root, name);
    // An absent table is skipped. One of the wrong type has already failed in decode, which calls
    // this function last.
    if (const toml::table* t = n ? n->as_table() : nullptr) warnUnknown(keysOf(*t), known, true, out);
  };
  std::vector<std::string_view> nsca(std::begin(kNscaKeys), std::end(kNscaKeys));
  // The remaining [NSCA] keys come from the table that drives readRecord, so a field added there
  // with an agent-file name is known here at once.
  for (const Field<NscaNgConfig>& f : nscaFields())
    if (f.keys.toml) nsca.push_back(f.keys.toml);
  inner("NSCA", std::move(nsca));
  inner("Spool", {std::begin(kSpoolKeys), std::end(kSpoolKeys)});
  inner("Health", {std::begin(kHealthKeys), std::end(kHealthKeys)});
  inner("Cgroups", {std::begin(kCgroupsKeys), std::end(kCgroupsKeys)});
  inner("Icinga2", {std::begin(kIcinga2Keys), std::end(kIcinga2Keys)});
}

// Decodes one TOML document over an existing Config.
class Decoder {
 public:
  explicit Decoder(std::string_view source) : source_(source), f_{source_} {}
  // A copy's `f_` would still view the `source_` of the object it was copied from, and dangle once
  // that is gone.
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Assigns a setting only when its key is present, so an absent key keeps what an earlier
  // document or the initial value gave. Decoding stops at the first error with earlier keys
  // already stored in `c`; the caller must then discard the record, as NewConfig does.
  Result<> decode(std::string_view text, Config& c, std::vector<std::string>* unknown) const {
    if (auto clean = checkTomlText(text, source_); !clean) return clean;
    toml::table root;
    try {
      root = toml::parse(text, source_);
    } catch (const toml::parse_error& e) {
      return fail(
          fmt::format("{}:{}:{}: {}", source_, e.source().begin.line, e.source().begin.column, e.description()));
    } catch (const std::exception& e) {
      // Other exceptions carry no position, so only the source is named. toml::parse_error itself
      // derives from std::runtime_error, which is why its handler has to stand first.
      return fail(fmt::format("{}: {}", source_, e.what()));
    }

    if (const auto* n = field(root, "NscaNgID")) {
      auto s = f_.text(n, "NscaNgID");
      if (!s) return fail(s.error());
      // The host identifier becomes a field of the core's command, so "web;1" is refused here,
      // where the line is still known. An empty one passes, and setHostID later fills it in.
      if (std::string why = commandFieldProblem(*s, "correct the host identifier"); !why.empty())
        return fail(f_.place(*n, "NscaNgID: " + why));
      c.HostID = std::move(*s);
    }
    if (const auto* n = field(root, "ConfDir")) {
      auto s = f_.text(n, "ConfDir");
      if (!s) return fail(s.error());
      c.ConfDir = std::move(*s);
    }
    if (const auto* n = field(root, "Splay")) {
      auto b = f_.boolean(n, "Splay");
      if (!b) return fail(b.error());
      c.Splay = *b;
    }
    if (const auto* n = field(root, "MaxConcurrent")) {
      auto i = f_.integer(n, "MaxConcurrent");
      if (!i) return fail(i.error());
      // With a limit of 0 no check could ever take its turn.
      if (*i < 1) return fail(f_.place(*n, fmt::format("MaxConcurrent: {} is less than 1", *i)));
      c.MaxConcurrent = *i;
    }
    if (const auto* n = field(root, "ControlSocket")) {
      auto s = f_.text(n, "ControlSocket");
      if (!s) return fail(s.error());
      if (!s->empty() && s->front() != '/')
        return fail(f_.place(*n, fmt::format("ControlSocket: must be an absolute path, got {}", quoteText(*s))));
      // Empty is the value that turns the socket off, so it is stored as it is and not sent
      // through path cleaning.
      c.ControlSocket = s->empty() ? std::string() : paths::clean(*s);
    }
    if (const auto* n = field(root, "CheckTimeout")) {
      auto s = f_.text(n, "CheckTimeout");
      if (!s) return fail(s.error());
      // Refuses waits beyond 100 years only. "0s" gets through and is rejected later by
      // Config::validate, whose message has no line or column.
      auto d = parseCheckDuration(*s);
      if (!d) return fail(f_.place(*n, fmt::format("CheckTimeout: {}", d.error().text())));
      c.CheckTimeout = *d;
    }
    if (const auto* n = field(root, "NSCA")) {
      auto t = f_.record(n, "NSCA");
      if (!t) return fail(t.error());
      // A record that exists is reused, which is how the keys are merged one by one: the second
      // document changes what the defaults put there and leaves the rest.
      if (!c.NscaConfig) c.NscaConfig = std::make_shared<NscaNgConfig>();
      // Server is read by hand because it may be a string or a list; readRecord then takes the
      // keys of the fields table, and decodeDelivery those that belong to the Config's Delivery.
      if (auto read = decodeServer(**t, *c.NscaConfig); !read) return read;
      if (auto read = readRecord(f_, *t, "NSCA", *c.NscaConfig); !read) return read;
      if (auto read = decodeDelivery(**t, c.Delivery); !read) return read;
    }
    if (const auto* n = field(root, "Spool")) {
      auto t = f_.record(n, "Spool");
      if (!t) return fail(t.error());
      // The header alone creates the record, even with no key under it. Dir is then empty, which
      // still means no spool.
      if (!c.Spool) c.Spool.emplace();
      if (auto read = decodeSpool(**t, *c.Spool); !read) return read;
    }
    if (const auto* n = field(root, "Health")) {
      auto t = f_.record(n, "Health");
      if (!t) return fail(t.error());
      if (auto read = decodeHealth(**t, c.Health); !read) return read;
    }
    if (const auto* n = field(root, "Cgroups")) {
      auto t = f_.record(n, "Cgroups");
      if (!t) return fail(t.error());
      if (auto read = decodeCgroups(**t, c.Cgroups); !read) return read;
    }
    if (const auto* n = field(root, "Icinga2")) {
      auto t = f_.record(n, "Icinga2");
      if (!t) return fail(t.error());
      // Presence is the switch: even an empty [Icinga2] table creates the record, which makes
      // Config::setup validate it and CheckConfig::setup share it with the checks.
      if (!c.Icinga2) c.Icinga2 = std::make_shared<Icinga2Config>();
      if (auto read = decodeIcinga2(**t, *c.Icinga2); !read) return read;
    }
    // Reached only when the whole document decoded, so a failed load returns its error and no key
    // warnings.
    if (unknown) unknownKeys(root, *unknown);
    return {};
  }

 private:
  Result<> decodeSpool(const toml::table& t, SpoolConfig& sp) const {
    if (const auto* v = field(t, "Dir")) {
      auto s = f_.text(v, "Spool.Dir");
      if (!s) return fail(s.error());
      if (!s->empty() && s->front() != '/')
        return fail(f_.place(*v, fmt::format("Spool.Dir: must be an absolute path, got {}", quoteText(*s))));
      sp.Dir = s->empty() ? std::string() : paths::clean(*s);
    }
    if (const auto* v = field(t, "MaxSize")) {
      // The size may be an integer count of bytes or a text with a unit; both forms meet in `size`
      // and share the zero test below.
      uint64_t size = 0;
      if (const auto* i = v->as_integer()) {
        // Has to precede the cast: -1 converted to uint64_t would become 18446744073709551615, a
        // limit that never bites.
        if (i->get() < 0) return fail(f_.place(*v, fmt::format("Spool.MaxSize: must be positive, got {}", i->get())));
        size = static_cast<uint64_t>(i->get());
      } else {
        auto s = f_.text(v, "Spool.MaxSize");
        if (!s) return fail(s.error());
        auto parsed = parseByteSize(*s);
        if (!parsed) return fail(f_.place(*v, "Spool.MaxSize: " + parsed.error().text()));
        size = *parsed;
      }
      if (size == 0) return fail(f_.place(*v, "Spool.MaxSize: must be positive, got 0"));
      sp.MaxSize = size;
    }
    if (const auto* v = field(t, "MaxAge")) {
      auto s = f_.text(v, "Spool.MaxAge");
      if (!s) return fail(s.error());
      auto ns = parseDuration(*s);
      if (!ns) return fail(f_.place(*v, "Spool.MaxAge: " + ns.error().text()));
      // Compared in nanoseconds, so "500ms" (500'000'000) is refused and "1s" is the smallest age
      // accepted. Plain parseDuration is used, so the 100-year cap for checks does not apply.
      if (*ns < 1'000'000'000)
        return fail(f_.place(*v, fmt::format("Spool.MaxAge: must be at least 1s, got {}", formatDuration(*ns))));
      sp.MaxAge = *ns;
    }
    if (const auto* v = field(t, "ReplayRate")) {
      std::optional<double> rate;
      // A TOML number without a decimal point is an integer node, so `ReplayRate = 5` and
      // `ReplayRate = 5.0` need separate lookups to give the same rate.
      if (const auto* i = v->as_integer()) rate = static_cast<double>(i->get());
      if (const auto* fl = v->as_floating_point()) rate = fl->get();
      if (!rate) return fail(f_.place(*v, "Spool.ReplayRate: must be a number of results per second"));
      // Written as a negation because TOML allows nan, for which every ordered comparison is
      // false: `*rate < 0` would let it pass. The upper bound also stops inf. Zero is valid and
      // means no pace.
      if (!(*rate >= 0) || *rate > 1e9)
        return fail(f_.place(*v, fmt::format("Spool.ReplayRate: must be 0 or more results per second, got {}", *rate)));
      sp.ReplayRate = *rate;
    }
    if (const auto* v = field(t, "Replay")) {
      auto s = f_.text(v, "Spool.Replay");
      if (!s) return fail(s.error());
      // Values are compared exactly, unlike keys: "Newest" is refused.
      if (*s != "all" && *s != "newest")
        return fail(f_.place(*v, fmt::format("Spool.Replay: must be \"all\" or \"newest\", got {}", quoteText(*s))));
      sp.ReplayNewest = *s == "newest";
    }
    if (const auto* v = field(t, "ReplayAllWithin")) {
      auto s = f_.text(v, "Spool.ReplayAllWithin");
      if (!s) return fail(s.error());
      auto ns = parseDuration(*s);
      if (!ns) return fail(f_.place(*v, "Spool.ReplayAllWithin: " + ns.error().text()));
      if (*ns < 1'000'000'000)
        return fail(
            f_.place(*v, fmt::format("Spool.ReplayAllWithin: must be at least 1s, got {}", formatDuration(*ns))));
      sp.ReplayAllWithin = *ns;
    }
    return {};
  }

  // A name, or a list of names tried in order.
  Result<> decodeServer(const toml::table& t, NscaNgConfig& nc) const {
    const auto* v = field(t, "Server");
    // Without the key both Server and Failover keep what they had.
    if (!v) return {};
    if (const toml::array* a = v->as_array()) {
      // Besides being meaningless, an empty list would leave `names.front()` below with nothing to
      // return.
      if (a->empty()) return fail(f_.place(*v, "NSCA.Server: an empty list names no server"));
      // Gathered apart from `nc`, so a bad entry leaves the earlier servers untouched.
      std::vector<std::string> names;
      for (size_t i = 0; i < a->size(); ++i) {
        const toml::node& n = (*a)[i];
        auto s = f_.text(&n, fmt::format("NSCA.Server[{}]", i + 1));
        if (!s) return fail(s.error());
        // Catches several names written into one element, such as ["a, b"], which should be two
        // elements. Messages count elements from 1, so the second is Server[2].
        if (s->empty() || s->find_first_of(", \t") != std::string::npos)
          return fail(
              f_.place(n, fmt::format("NSCA.Server[{}]: not a host name or address: {}", i + 1, quoteText(*s))));
        names.push_back(std::move(*s));
      }
      nc.Server = names.front();
      // The order of the list is kept: ["a", "b", "c"] gives Server "a" and Failover "b", "c". A
      // list of one name leaves Failover empty.
      nc.Failover.assign(names.begin() + 1, names.end());
      return {};
    }
    auto s = f_.text(v, "NSCA.Server");
    if (!s) return fail(s.error());
    nc.Server = std::move(*s);
    // A single name replaces a whole earlier list; otherwise the old failover servers would stay
    // behind the new one.
    nc.Failover.clear();
    return {};
  }

  Result<> decodeDelivery(const toml::table& t, DeliveryConfig& d) const {
    if (const auto* v = field(t, "KeepAlive")) {
      auto s = f_.text(v, "NSCA.KeepAlive");
      if (!s) return fail(s.error());
      auto ns = parseDuration(*s);
      if (!ns) return fail(f_.place(*v, "NSCA.KeepAlive: " + ns.error().text()));
      // Zero is allowed and means a session for each result, so only values below it are refused.
      if (*ns < 0) return fail(f_.place(*v, fmt::format("NSCA.KeepAlive: must not be negative, got {}", *s)));
      d.KeepAlive = *ns;
    }
    if (const auto* v = field(t, "Sessions")) {
      auto i = f_.integer(v, "NSCA.Sessions");
      if (!i) return fail(i.error());
      if (*i < 1 || *i > kMaxSessions)
        return fail(f_.place(*v, fmt::format("NSCA.Sessions: {} is out of range 1 to {}", *i, kMaxSessions)));
      d.Sessions = *i;
    }
    return {};
  }

  Result<> decodeCgroups(const toml::table& t, CgroupsConfig& cg) const {
    if (const auto* v = field(t, "Enabled")) {
      auto b = f_.boolean(v, "Cgroups.Enabled");
      if (!b) return fail(b.error());
      cg.Enabled = *b;
    }
    if (const auto* v = field(t, "Parent")) {
      auto s = f_.text(v, "Cgroups.Parent");
      if (!s) return fail(s.error());
      if (!s->empty() && s->front() != '/')
        return fail(f_.place(*v, fmt::format("Cgroups.Parent: must start with '/' (a cgroup as seen from the "
                                             "hierarchy's root), got {}",
                                             quoteText(*s))));
      // Stored as written, without the path cleaning that Spool.Dir and ControlSocket get. An
      // empty text leaves the choice of parent to the agent.
      cg.Parent = *s;
    }
    if (const auto* v = field(t, "MemoryMax")) {
      auto s = f_.text(v, "Cgroups.MemoryMax");
      if (!s) return fail(s.error());
      // The same parser reads a check's own memory_max in CheckConfig::setupLimits, so a size
      // means the same in both places; pids and CPU limits are paired in the same way.
      auto m = parseMemoryMax(*s);
      if (!m) return fail(f_.place(*v, "Cgroups.MemoryMax: " + m.error().text()));
      cg.MemoryMax = *m;
    }
    if (const auto* v = field(t, "PidsMax")) {
      auto i = f_.integer(v, "Cgroups.PidsMax");
      if (!i) return fail(i.error());
      auto n = checkPidsMax(*i);
      if (!n) return fail(f_.place(*v, "Cgroups.PidsMax: " + n.error().text()));
      cg.PidsMax = *n;
    }
    if (const auto* v = field(t, "CpuMax")) {
      // The share has to be quoted: `CpuMax = 0.5` is a float and fails here, while "0.5" and
      // "50%" are texts.
      auto s = f_.text(v, "Cgroups.CpuMax");
      if (!s) return fail(s.error());
      auto c = parseCpuMax(*s);
      if (!c) return fail(f_.place(*v, "Cgroups.CpuMax: " + c.error().text()));
      cg.CpuMax = *c;
    }
    return {};
  }

  Result<> decodeHealth(const toml::table& t, HealthConfig& h) const {
    if (const auto* v = field(t, "Service")) {
      auto s = f_.text(v, "Health.Service");
      if (!s) return fail(s.error());
      h.Service = std::move(*s);
    }
    if (const auto* v = field(t, "Interval")) {
      auto s = f_.text(v, "Health.Interval");
      if (!s) return fail(s.error());
      auto d = parseCheckDuration(*s);
      if (!d) return fail(f_.place(*v, "Health.Interval: " + d.error().text()));
      // The interval is checked even while Service is empty and the health result is off, so a bad
      // value fails the load either way.
      if (d->ns < 1'000'000'000)
        return fail(f_.place(*v, fmt::format("Health.Interval: must be at least 1s, got {}", formatDuration(d->ns))));
      h.Interval = *d;
    }
    return {};
  }

  Result<> decodeIcinga2(const toml::table& t, Icinga2Config& ic) const {
    if (const auto* v = field(t, "Endpoints")) {
      const toml::array* a = v->as_array();
      if (!a) return fail(f_.wrongType(*v, "Icinga2.Endpoints", "an array"));
      if (a->empty()) return fail(f_.place(*v, "Icinga2.Endpoints: an empty list names no endpoint"));
      // Filled completely before it replaces the old list, so endpoints from an earlier document
      // are neither mixed in nor lost to a bad entry.
      std::vector<Icinga2Endpoint> eps;
      for (size_t i = 0; i < a->size(); ++i) {
        const toml::node& n = (*a)[i];
        const std::string at = fmt::format("Icinga2.Endpoints[{}]", i + 1);
        auto s = f_.text(&n, at);
        if (!s) return fail(s.error());
        auto e = parseIcinga2Endpoint(*s);
        if (!e) return fail(f_.place(n, fmt::format("{}: {}", at, e.error().text())));
        eps.push_back(std::move(*e));
      }
      ic.Endpoints = std::move(eps);
    }
    // Pairs a key with the member that receives it, so one loop reads the plain string settings. A
    // new one needs a row here, an entry in kIcinga2Keys and, if it names a file, a place in the
    // `path` test below.
    struct Text {
      const char* key;
      std::string Icinga2Config::*to;
    };
    static constexpr Text kTexts[] = {{"CA", &Icinga2Config::CA},
                                      {"ServerName", &Icinga2Config::ServerName},
                                      {"Certificate", &Icinga2Config::Certificate},
                                      {"Key", &Icinga2Config::Key},
                                      {"User", &Icinga2Config::User},
                                      {"PasswordFile", &Icinga2Config::PasswordFile},
                                      {"Template", &Icinga2Config::Template}};
    for (const Text& k : kTexts) {
      const auto* v = field(t, k.key);
      if (!v) continue;
      const std::string at = fmt::format("Icinga2.{}", k.key);
      auto s = f_.text(v, at);
      if (!s) return fail(s.error());
      // Comparing member pointers marks the four settings that name files. They must be absolute
      // and are cleaned; ServerName, User and Template are stored as written.
      const bool path = k.to == &Icinga2Config::CA || k.to == &Icinga2Config::Certificate ||
                        k.to == &Icinga2Config::Key || k.to == &Icinga2Config::PasswordFile;
      if (path && !s->empty() && s->front() != '/')
        return fail(f_.place(*v, fmt::format("{}: must be an absolute path, got {}", at, quoteText(*s))));
      // An empty path skips both the absolute-path test and the cleaning, so a file can set a path
      // back to empty.
      ic.*k.to = path && !s->empty() ? paths::clean(*s) : std::move(*s);
    }
    if (const auto* v = field(t, "CreateMissing")) {
      auto b = f_.boolean(v, "Icinga2.CreateMissing");
      if (!b) return fail(b.error());
      ic.CreateMissing = *b;
    }
    if (const auto* v = field(t, "SystemCA")) {
      auto b = f_.boolean(v, "Icinga2.SystemCA");
      if (!b) return fail(b.error());
      ic.SystemCA = *b;
    }
    return {};
  }

  // Must stay declared before `f_`: members are initialised in declaration order, and `f_` takes a
  // view of this string in the constructor.
  std::string source_;
  TomlFormat f_;  // refers to source_
};

}  // namespace

// One less than the array's size leaves out the terminating NUL, which would otherwise reach the
// parser as part of the text.
std::string_view dfltConfBytes() { return {kDefaultConf, sizeof kDefaultConf - 1}; }

Result<> decodeConfig(Config& c, std::string_view text, std::string_view source, std::vector<std::string>* unknown) {
  // The decoder and the parsed document end with this call, so whatever is stored in `c` has to be
  // a copy and never a pointer or view into them.
  return Decoder(source).decode(text, c, unknown);
}

}  // namespace ostrell::config
