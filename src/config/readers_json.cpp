// JSON check definitions. Keys match without regard to case (an exact key
// wins over a differently cased one); unknown keys are ignored; null or a
// missing key leaves a field absent.
// Unknown keys are said with their line and column (readers_unknown.h).

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "config/readers.h"
#include "config/readers_fields.h"
#include "config/readers_unknown.h"

namespace ostrell::config {

namespace {

using json = nlohmann::json;

// Definitions are a few levels deep; refusing deeper documents up front
// keeps every later walk (ours and the library's copies) shallow.
constexpr int kMaxDepth = 64;

Result<> checkDepth(std::string_view s) {
  int depth = 0;
  bool inString = false;
  size_t line = 1;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\n') ++line;
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth)
        return fail(fmt::format("json: line {}: nesting deeper than {} levels", line, kMaxDepth));
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    }
  }
  return {};
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The value of `key` in `obj`, or nullptr when missing.
const json* member(const json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i)
    if (equalFold(i.key(), key)) return &*i;
  return nullptr;
}

std::string kindOf(const json& v) {
  if (v.is_number()) return "number";
  return v.type_name();
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Where each object key of a JSON text starts, with the path of its object
// in readRecord's form, lower-cased ("", "nsca", "args[2]"): the parsed
// document keeps no places. The text has parsed already, so the walk only
// follows strings and brackets.
// Keyed by the path, a NUL (which raw JSON text cannot hold) and the key as
// written between its quotes; the first place of a key counts.
using KeyPlaces = std::unordered_map<std::string, std::pair<size_t, size_t>>;

std::string placeKey(std::string_view path, std::string_view key) {
  std::string k(path);
  k += '\0';
  k += key;
  return k;
}

KeyPlaces keyPlaces(std::string_view s) {
  struct Frame {
    bool object;
    std::string path;
    size_t index = 0;      // an array's current element
    std::string key;       // an object's current key
    bool wantKey = false;  // an object's next string is a key
  };
  std::vector<Frame> stack;
  KeyPlaces out;
  size_t line = 1, lineStart = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\n') {
      ++line;
      lineStart = i + 1;
    } else if (c == '"') {
      const size_t start = i;
      std::string raw;
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) raw += s[i++];
        raw += s[i];
      }
      if (!stack.empty() && stack.back().object && stack.back().wantKey) {
        Frame& f = stack.back();
        f.key = lowered(raw);
        f.wantKey = false;
        out.emplace(placeKey(f.path, raw), std::pair{line, start - lineStart + 1});
      }
    } else if (c == '{' || c == '[') {
      std::string path;
      if (!stack.empty()) {
        const Frame& f = stack.back();
        path = f.object ? fields_detail::at(f.path, f.key) : fmt::format("{}[{}]", f.path, f.index);
      }
      stack.push_back({c == '{', std::move(path), 0, {}, c == '{'});
    } else if (c == '}' || c == ']') {
      if (!stack.empty()) stack.pop_back();
    } else if (c == ',' && !stack.empty()) {
      if (stack.back().object)
        stack.back().wantKey = true;
      else
        ++stack.back().index;
    }
  }
  return out;
}

// How JSON finds a key and reads a scalar, for readRecord, and says the
// keys a record sets, for unknownKeys.
struct JsonFormat {
  using Record = const json*;
  using Value = const json*;
  static constexpr const char* Keys::*key = &Keys::json;
  static constexpr bool foldCase = true;

  KeyPlaces places;

  std::string knownName(const char* k) const { return k; }
  std::vector<KeyAt> keysOf(const Record& obj, const std::string& path) const {
    const std::string p = lowered(path);
    std::vector<KeyAt> out;
    for (auto i = obj->begin(); i != obj->end(); ++i) {
      KeyAt k{i.key()};
      if (auto at = places.find(placeKey(p, k.name)); at != places.end()) std::tie(k.line, k.column) = at->second;
      out.push_back(std::move(k));
    }
    return out;
  }

  std::optional<Value> find(const Record& obj, const char* k) const {
    if (const json* v = member(*obj, k)) return v;
    return std::nullopt;
  }
  bool isNull(const Value& v) const { return v->is_null(); }

  Error typeError(const Value& v, const std::string& at, std::string_view want) const {
    return Error(fmt::format("json: field \"{}\": expected {}, got {}", at, want, kindOf(*v)));
  }
  Error error(const Value&, const std::string& at, std::string_view msg) const {
    return Error(fmt::format("json: field \"{}\": {}", at, msg));
  }

  Result<std::string> text(const Value& v, const std::string& at, Want want) const {
    if (!v->is_string())
      return fail(typeError(v, at, want == Want::Duration ? "a duration text such as \"5s\"" : "a string"));
    return v->get_ref<const std::string&>();
  }
  Result<bool> boolean(const Value& v, const std::string& at) const {
    if (!v->is_boolean()) return fail(typeError(v, at, "true or false"));
    return v->get<bool>();
  }
  Result<int64_t> integer(const Value& v, const std::string& at) const {
    if (v->is_null()) return 0;  // as an empty XML "return": the code 0
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
    if (v->is_number_unsigned()) {
      uint64_t u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return fail(fmt::format("json: field \"{}\": number {} is out of range", at, u));
      return static_cast<int64_t>(u);
    }
    if (v->is_number_float()) {
      // The parser keeps a whole number past 64 bits as a float: too big, not fractional.
      const double x = v->get<double>();
      const bool whole = std::isfinite(x) && std::trunc(x) == x;
      return fail(
          fmt::format("json: field \"{}\": number {} is {}", at, v->dump(), whole ? "out of range" : "not an integer"));
    }
    return fail(typeError(v, at, "an integer"));
  }
  Result<std::vector<Value>> items(const Value& v, const std::string& at) const {
    if (!v->is_array()) return fail(typeError(v, at, "an array"));
    std::vector<Value> out;
    out.reserve(v->size());
    for (const json& el : *v) out.push_back(&el);
    return out;
  }
  Result<Record> record(const Value& v, const std::string& at) const {
    if (!v->is_object()) return fail(typeError(v, at, "an object"));
    return v;
  }
};

}  // namespace

Result<std::unique_ptr<CheckConfig>> parseJSON(std::string_view content, std::vector<std::string>* unknown) {
  if (auto shallow = checkDepth(content); !shallow) return fail(std::move(shallow.error()));
  json doc;
  try {
    doc = json::parse(content.begin(), content.end());
  } catch (const json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " label.
    if (!what.empty() && what[0] == '[') {
      if (size_t k = what.find("] "); k != std::string::npos) what.erase(0, k + 2);
    }
    return fail("json: " + what);
  } catch (const std::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
  if (doc.is_null()) return nullptr;
  if (!doc.is_object()) return fail("json: a check definition must be an object, got " + kindOf(doc));

  auto c = std::make_unique<CheckConfig>();
  JsonFormat f;
  if (auto filled = readRecord(f, &doc, "", *c); !filled) return fail(std::move(filled.error()));
  if (unknown) {
    f.places = keyPlaces(content);
    unknownKeys<CheckConfig>(f, &doc, "", *unknown);
  }
  return c;
}

}  // namespace ostrell::config
