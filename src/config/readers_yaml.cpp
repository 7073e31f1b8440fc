// YAML check definitions: one mapping with the long, case-sensitive keys
// ("Check Name", "Run Delay Period", ...); unknown keys are ignored (and
// said, readers_unknown.h); a
// missing key or a null scalar leaves a field absent.

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <sstream>

#include "config/readers.h"
#include "config/readers_fields.h"
#include "config/readers_unknown.h"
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

// How YAML finds a key and reads a scalar, for readRecord.
struct YamlFormat {
  using Record = YAML::Node;
  using Value = YAML::Node;
  static constexpr const char* Keys::*key = &Keys::yaml;
  static constexpr bool foldCase = false;

  std::string knownName(const char* k) const { return k; }
  std::vector<KeyAt> keysOf(const Record& map, const std::string&) const {
    std::vector<KeyAt> out;
    for (auto it = map.begin(); it != map.end(); ++it) {
      // A copy: the iterator's pair is a temporary, so a reference to its key
      // would outlive it.
      const YAML::Node k = it->first;
      KeyAt key{k.IsScalar() ? k.Scalar() : "<" + kindOf(k) + ">"};
      if (const YAML::Mark m = k.Mark(); !m.is_null()) {
        key.line = static_cast<size_t>(m.line) + 1;
        key.column = static_cast<size_t>(m.column) + 1;
      }
      out.push_back(std::move(key));
    }
    return out;
  }

  std::optional<Value> find(const Record& map, const char* k) const {
    const YAML::Node& m = map;
    YAML::Node v = m[k];
    if (!v.IsDefined()) return std::nullopt;
    return v;
  }
  bool isNull(const Value& v) const { return v.IsNull(); }

  Error error(const Value& v, const std::string& at, std::string_view msg) const {
    return Error(fmt::format("{}: field \"{}\": {}", where(v.Mark()), at, msg));
  }
  Error typeError(const Value& v, const std::string& at, std::string_view want) const {
    return error(v, at, fmt::format("expected {}, got {}", want, kindOf(v)));
  }

  Result<std::string> text(const Value& v, const std::string& at, Want want) const {
    if (!v.IsScalar()) return fail(typeError(v, at, want == Want::Duration ? "a duration text such as 5s" : "a text"));
    return v.Scalar();
  }
  Result<bool> boolean(const Value& v, const std::string& at) const {
    if (!v.IsScalar()) return fail(typeError(v, at, "true or false"));
    bool b = false;
    if (!YAML::convert<bool>::decode(v, b))
      return fail(error(v, at, fmt::format("\"{}\" is not a boolean", v.Scalar())));
    return b;
  }
  Result<int64_t> integer(const Value& v, const std::string& at) const {
    if (v.IsNull()) return 0;
    if (!v.IsScalar()) return fail(typeError(v, at, "an integer"));
    long long n = 0;
    if (!YAML::convert<long long>::decode(v, n))
      return fail(error(v, at, fmt::format("\"{}\" is not an integer in the 64-bit range", v.Scalar())));
    return static_cast<int64_t>(n);
  }
  Result<std::vector<Value>> items(const Value& v, const std::string& at) const {
    if (!v.IsSequence()) return fail(typeError(v, at, "a sequence"));
    std::vector<Value> out;
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) out.push_back(v[i]);
    return out;
  }
  Result<Record> record(const Value& v, const std::string& at) const {
    if (!v.IsMap()) return fail(typeError(v, at, "a mapping"));
    return v;
  }
};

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

Result<std::unique_ptr<CheckConfig>> parseYAML(std::string_view content, std::vector<std::string>* unknown) {
  if (auto shallow = checkYAMLDepth(content); !shallow) return fail(std::move(shallow.error()));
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
    auto c = std::make_unique<CheckConfig>();
    const YamlFormat f;
    if (auto filled = readRecord(f, doc, "", *c); !filled) return fail(std::move(filled.error()));
    if (unknown) unknownKeys<CheckConfig>(f, doc, "", *unknown);
    return c;
  } catch (const YAML::Exception& e) {
    return fail(fmt::format("{}: {}", where(e.mark), e.msg));
  } catch (const std::exception& e) {
    return fail(std::string("yaml: ") + e.what());
  }
}

}  // namespace ostrell::config
