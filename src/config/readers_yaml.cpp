// YAML check definitions: one mapping with the long, case-sensitive keys
// ("Check Name", "Run Delay Period", ...); unknown keys are ignored; a
// missing key or a null scalar leaves a field absent.

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <sstream>

#include "base/duration.h"
#include "config/readers.h"
#include "config/readers_yaml_depth.h"

namespace ostrell::config {

namespace {

std::string kindOf(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Scalar:
      return "a scalar";
    default:
      return "null";
  }
}

std::string where(const YAML::Mark& m) {
  if (m.is_null()) return "yaml";
  return fmt::format("yaml: line {}, column {}", m.line + 1, m.column + 1);
}

class Reader {
 public:
  Reader(const YAML::Node& map, std::string path) : map_(map), path_(std::move(path)) {}

  std::string at(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }

  // The value of `key`, or an undefined node.
  YAML::Node get(const char* key) const { return map_[key]; }

  Error err(const YAML::Node& n, std::string_view key, std::string_view msg) const {
    YAML::Mark m = n.IsDefined() ? n.Mark() : map_.Mark();
    return Error(fmt::format("{}: field \"{}\": {}", where(m), at(key), msg));
  }
  Error typeError(const YAML::Node& n, std::string_view key, std::string_view want) const {
    return err(n, key, fmt::format("expected {}, got {}", want, kindOf(n)));
  }

  MaybeError str(const char* key, std::string& out) const {
    YAML::Node n = get(key);
    if (!n.IsDefined() || n.IsNull()) return std::nullopt;
    if (!n.IsScalar()) return typeError(n, key, "a text");
    out = n.Scalar();
    return std::nullopt;
  }
  MaybeError optStr(const char* key, std::optional<std::string>& out) const {
    YAML::Node n = get(key);
    if (!n.IsDefined()) return std::nullopt;
    if (n.IsNull()) {
      out.reset();
      return std::nullopt;
    }
    if (!n.IsScalar()) return typeError(n, key, "a text");
    out = n.Scalar();
    return std::nullopt;
  }
  MaybeError boolean(const char* key, bool& out) const {
    YAML::Node n = get(key);
    if (!n.IsDefined() || n.IsNull()) return std::nullopt;
    if (!n.IsScalar()) return typeError(n, key, "true or false");
    bool b = false;
    if (!YAML::convert<bool>::decode(n, b)) return err(n, key, fmt::format("\"{}\" is not a boolean", n.Scalar()));
    out = b;
    return std::nullopt;
  }
  Result<int64_t> integer(const YAML::Node& n, std::string_view key) const {
    if (n.IsNull()) return 0;
    if (!n.IsScalar()) return fail(typeError(n, key, "an integer"));
    long long v = 0;
    if (!YAML::convert<long long>::decode(n, v))
      return fail(err(n, key, fmt::format("\"{}\" is not an integer in the 64-bit range", n.Scalar())));
    return static_cast<int64_t>(v);
  }
  MaybeError port(const char* key, uint16_t& out) const {
    YAML::Node n = get(key);
    if (!n.IsDefined() || n.IsNull()) return std::nullopt;
    auto v = integer(n, key);
    if (!v) return v.error();
    if (*v < 0 || *v > 65535) return err(n, key, fmt::format("port {} is outside 0 to 65535", *v));
    out = static_cast<uint16_t>(*v);
    return std::nullopt;
  }
  MaybeError delay(const char* key, std::optional<CheckDuration>& out) const {
    YAML::Node n = get(key);
    if (!n.IsDefined()) return std::nullopt;
    if (n.IsNull()) {
      out.reset();
      return std::nullopt;
    }
    if (!n.IsScalar()) return typeError(n, key, "a duration text such as 5s");
    auto d = parseDuration(n.Scalar());
    if (!d) return err(n, key, d.error().text());
    out = CheckDuration{*d};
    return std::nullopt;
  }

  const YAML::Node& map_;
  std::string path_;
};

#define TRY(expr) \
  if (auto e_ = (expr)) return fail(std::move(*e_))

Result<Argument> readArgument(const YAML::Node& n, const std::string& path) {
  Reader r(n, path);
  Argument a;
  TRY(r.str("flag", a.Switch));
  TRY(r.str("type", a.Type));
  TRY(r.optStr("value", a.Value));
  TRY(r.boolean("no_val_quotes", a.NoValueQuoting));
  TRY(r.optStr("sep", a.Separator));
  return a;
}

Result<Env> readEnv(const YAML::Node& n, const std::string& path) {
  Reader r(n, path);
  Env e;
  TRY(r.str("key", e.Key));
  TRY(r.str("val", e.Value));
  return e;
}

template <class T, class Fn>
MaybeError readList(const Reader& r, const char* key, std::optional<std::vector<std::optional<T>>>& out, Fn readOne) {
  YAML::Node seq = r.get(key);
  if (!seq.IsDefined()) return std::nullopt;
  if (seq.IsNull()) {
    out.reset();
    return std::nullopt;
  }
  if (!seq.IsSequence()) return r.typeError(seq, key, "a sequence");
  std::vector<std::optional<T>> items;
  items.reserve(seq.size());
  for (size_t i = 0; i < seq.size(); ++i) {
    YAML::Node el = seq[i];
    std::string at = fmt::format("{}[{}]", r.at(key), i);
    if (el.IsNull()) {
      items.emplace_back(std::nullopt);
      continue;
    }
    if (!el.IsMap())
      return Error(fmt::format("{}: field \"{}\": expected a mapping, got {}", where(el.Mark()), at, kindOf(el)));
    auto one = readOne(el, at);
    if (!one) return one.error();
    items.emplace_back(std::move(*one));
  }
  out = std::move(items);
  return std::nullopt;
}

Result<std::unique_ptr<CheckConfig>> readCheck(const YAML::Node& doc) {
  auto c = std::make_unique<CheckConfig>();
  Reader r(doc, "");
  TRY(r.str("Check Name", c->Name));
  TRY(r.optStr("Host Override", c->HostOverride));
  TRY(r.str("Check Type", c->CheckType));
  if (YAML::Node n = r.get("NSCA-NG Configuration"); n.IsDefined() && !n.IsNull()) {
    if (!n.IsMap()) return fail(r.typeError(n, "NSCA-NG Configuration", "a mapping"));
    Reader rn(n, "NSCA-NG Configuration");
    auto nsca = std::make_shared<NscaNgConfig>();
    TRY(rn.str("Server", nsca->Server));
    TRY(rn.port("Port", nsca->Port));
    TRY(rn.optStr("Authentication ID", nsca->AuthID));
    TRY(rn.str("Pre-Shared Key", nsca->PSK));
    c->NscaConfig = std::move(nsca);
  }
  TRY(r.str("Executable", c->Executable));
  TRY(r.boolean("Disabled", c->Disabled));
  TRY(readList<Argument>(r, "Arguments", c->Arguments, readArgument));
  TRY(r.optStr("User", c->Username));
  TRY(readList<Env>(r, "Runtime Environment", c->Environ, readEnv));
  TRY(r.boolean("Add Runtime Environment", c->AddEnv));
  TRY(r.optStr("Working Directory", c->WorkingDir));
  TRY(r.delay("Run Delay Period", c->Delay));
  if (YAML::Node codes = r.get("Acceptable Return Codes"); codes.IsDefined() && !codes.IsNull()) {
    if (!codes.IsSequence()) return fail(r.typeError(codes, "Acceptable Return Codes", "a sequence"));
    std::vector<int64_t> out;
    out.reserve(codes.size());
    for (size_t i = 0; i < codes.size(); ++i) {
      auto v = r.integer(codes[i], fmt::format("Acceptable Return Codes[{}]", i));
      if (!v) return fail(v.error());
      out.push_back(*v);
    }
    c->AcceptableReturns = std::move(out);
  }
  return c;
}

// Events are not needed when only asking whether a document exists.
struct NoEvents : YAML::EventHandler {
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

}  // namespace

Result<std::unique_ptr<CheckConfig>> parseYAML(std::string_view content) {
  if (auto e = checkYAMLDepth(content)) return fail(std::move(*e));
  try {
    // Only the first document counts. LoadAll is avoided: on some broken
    // input yaml-cpp 0.7 keeps yielding documents without moving on.
    std::string text(content);
    std::istringstream probeIn(text);
    YAML::Parser probe(probeIn);
    NoEvents none;
    // No document at all (empty, or only comments): an empty definition,
    // which validation then rejects.
    if (!probe.HandleNextDocument(none)) return std::make_unique<CheckConfig>();
    const YAML::Node doc = YAML::Load(text);
    if (doc.IsNull()) return nullptr;
    if (!doc.IsMap())
      return fail(fmt::format("{}: a check definition must be a mapping, got {}", where(doc.Mark()), kindOf(doc)));
    return readCheck(doc);
  } catch (const YAML::Exception& e) {
    return fail(fmt::format("{}: {}", where(e.mark), e.msg));
  } catch (const std::exception& e) {
    return fail(std::string("yaml: ") + e.what());
  }
}

}  // namespace ostrell::config
