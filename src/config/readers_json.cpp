// JSON check definitions. Keys match without regard to case (an exact key
// wins over a differently cased one); unknown keys are ignored; null or a
// missing key leaves a field absent.

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "config/readers.h"

namespace ostrell::config {

namespace {

using json = nlohmann::json;

// Definitions are a few levels deep; refusing deeper documents up front
// keeps every later walk (ours and the library's copies) shallow.
constexpr int kMaxDepth = 64;

MaybeError checkDepth(std::string_view s) {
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
        return Error(fmt::format("json: line {}: nesting deeper than {} levels", line, kMaxDepth));
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    }
  }
  return std::nullopt;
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

class Reader {
 public:
  Reader(const json& obj, std::string path) : obj_(obj), path_(std::move(path)) {}

  std::string at(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }

  Error typeError(std::string_view key, std::string_view want, const json& got) const {
    return Error(fmt::format("json: field \"{}\": expected {}, got {}", at(key), want, kindOf(got)));
  }

  MaybeError str(std::string_view key, std::string& out) const {
    const json* v = member(obj_, key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) return typeError(key, "a string", *v);
    out = v->get_ref<const std::string&>();
    return std::nullopt;
  }

  MaybeError optStr(std::string_view key, std::optional<std::string>& out) const {
    const json* v = member(obj_, key);
    if (!v) return std::nullopt;
    if (v->is_null()) {
      out.reset();
      return std::nullopt;
    }
    if (!v->is_string()) return typeError(key, "a string", *v);
    out = v->get_ref<const std::string&>();
    return std::nullopt;
  }

  MaybeError boolean(std::string_view key, bool& out) const {
    const json* v = member(obj_, key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_boolean()) return typeError(key, "true or false", *v);
    out = v->get<bool>();
    return std::nullopt;
  }

  MaybeError port(std::string_view key, uint16_t& out) const {
    const json* v = member(obj_, key);
    if (!v || v->is_null()) return std::nullopt;
    auto n = integer(key, *v);
    if (!n) return n.error();
    if (*n < 0 || *n > 65535)
      return Error(fmt::format("json: field \"{}\": port {} is outside 0 to 65535", at(key), *n));
    out = static_cast<uint16_t>(*n);
    return std::nullopt;
  }

  Result<int64_t> integer(std::string_view key, const json& v) const {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return fail(fmt::format("json: field \"{}\": number {} is out of range", at(key), u));
      return static_cast<int64_t>(u);
    }
    if (v.is_number_float())
      return fail(fmt::format("json: field \"{}\": number {} is not an integer", at(key), v.dump()));
    return fail(typeError(key, "an integer", v));
  }

  MaybeError delay(std::string_view key, std::optional<CheckDuration>& out) const {
    const json* v = member(obj_, key);
    if (!v) return std::nullopt;
    if (v->is_null()) {
      out.reset();
      return std::nullopt;
    }
    if (!v->is_string()) return typeError(key, "a duration text such as \"5s\"", *v);
    auto d = parseDuration(v->get_ref<const std::string&>());
    if (!d) return Error(fmt::format("json: field \"{}\": {}", at(key), d.error().text()));
    out = CheckDuration{*d};
    return std::nullopt;
  }

  // The member as an array, nullptr for missing or null.
  Result<const json*> array(std::string_view key) const {
    const json* v = member(obj_, key);
    if (!v || v->is_null()) return nullptr;
    if (!v->is_array()) return fail(typeError(key, "an array", *v));
    return v;
  }

  const json& obj_;
  std::string path_;
};

#define TRY(expr) \
  if (auto e_ = (expr)) return fail(std::move(*e_))

Result<NscaNgConfig> readNsca(const json& v, const std::string& path) {
  Reader r(v, path);
  NscaNgConfig n;
  TRY(r.str("server", n.Server));
  TRY(r.port("port", n.Port));
  TRY(r.optStr("auth_id", n.AuthID));
  TRY(r.str("psk", n.PSK));
  if (const json* m = member(v, "max_command_size"); m && !m->is_null()) {
    auto size = r.integer("max_command_size", *m);
    if (!size) return fail(size.error());
    n.MaxCommandSize = *size;
  }
  return n;
}

Result<Argument> readArgument(const json& v, const std::string& path) {
  Reader r(v, path);
  Argument a;
  TRY(r.str("flag", a.Switch));
  TRY(r.str("type", a.Type));
  TRY(r.optStr("value", a.Value));
  TRY(r.boolean("no_val_quotes", a.NoValueQuoting));
  TRY(r.optStr("sep", a.Separator));
  return a;
}

Result<Env> readEnv(const json& v, const std::string& path) {
  Reader r(v, path);
  Env e;
  TRY(r.str("key", e.Key));
  TRY(r.str("val", e.Value));
  return e;
}

// A list of optional records: null elements stay as absent entries.
template <class T, class Fn>
MaybeError readList(const Reader& r, std::string_view key, std::optional<std::vector<std::optional<T>>>& out,
                    Fn readOne) {
  auto arr = r.array(key);
  if (!arr) return arr.error();
  if (!*arr) {
    if (member(r.obj_, key)) out.reset();
    return std::nullopt;
  }
  std::vector<std::optional<T>> items;
  items.reserve((*arr)->size());
  size_t i = 0;
  for (const json& el : **arr) {
    std::string at = fmt::format("{}[{}]", r.at(key), i++);
    if (el.is_null()) {
      items.emplace_back(std::nullopt);
      continue;
    }
    if (!el.is_object()) return Error(fmt::format("json: field \"{}\": expected an object, got {}", at, kindOf(el)));
    auto one = readOne(el, at);
    if (!one) return one.error();
    items.emplace_back(std::move(*one));
  }
  out = std::move(items);
  return std::nullopt;
}

}  // namespace

Result<std::unique_ptr<CheckConfig>> parseJSON(std::string_view content) {
  if (auto e = checkDepth(content)) return fail(std::move(*e));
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
  Reader r(doc, "");
  TRY(r.str("name", c->Name));
  TRY(r.optStr("host_override", c->HostOverride));
  TRY(r.str("type", c->CheckType));
  if (const json* n = member(doc, "nsca"); n && !n->is_null()) {
    if (!n->is_object()) return fail(r.typeError("nsca", "an object", *n));
    auto nsca = readNsca(*n, "nsca");
    if (!nsca) return fail(nsca.error());
    c->NscaConfig = std::make_shared<NscaNgConfig>(std::move(*nsca));
  }
  TRY(r.str("exe", c->Executable));
  TRY(r.boolean("disabled", c->Disabled));
  TRY(readList<Argument>(r, "args", c->Arguments, readArgument));
  TRY(r.optStr("user", c->Username));
  TRY(readList<Env>(r, "env", c->Environ, readEnv));
  TRY(r.boolean("add_env", c->AddEnv));
  TRY(r.optStr("cwd", c->WorkingDir));
  TRY(r.delay("delay", c->Delay));
  auto codes = r.array("return_codes_ok");
  if (!codes) return fail(codes.error());
  if (*codes) {
    std::vector<int64_t> out;
    out.reserve((*codes)->size());
    size_t i = 0;
    for (const json& el : **codes) {
      std::string key = fmt::format("return_codes_ok[{}]", i++);
      if (el.is_null()) {  // as an empty XML "return": the code 0
        out.push_back(0);
        continue;
      }
      auto n = r.integer(key, el);
      if (!n) return fail(n.error());
      out.push_back(*n);
    }
    c->AcceptableReturns = std::move(out);
  }
  TRY(r.delay("timeout", c->Timeout));
  return c;
}

}  // namespace ostrell::config
