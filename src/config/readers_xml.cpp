// XML check definitions: root element "check", case-sensitive names,
// unknown attributes and elements ignored. Character data of "arg" and "kv"
// is kept verbatim; numbers and booleans are trimmed before parsing.

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <pugixml.hpp>

#include "base/duration.h"
#include "config/readers.h"

namespace ostrell::config {

namespace {

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Line and column (both from 1) of a byte offset.
std::pair<size_t, size_t> lineCol(std::string_view s, size_t off) {
  off = std::min(off, s.size());
  size_t line = 1, col = 1;
  for (size_t i = 0; i < off; ++i) {
    if (s[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return {line, col};
}

// Where an element starts, for messages about its content.
std::string where(std::string_view doc, const pugi::xml_node& n) {
  auto off = n.offset_debug();
  if (off < 0) return "xml";
  // The library points at the element's name; users count from its '<'.
  auto at = static_cast<size_t>(off);
  if (at > 0 && at <= doc.size() && doc[at - 1] == '<') --at;
  auto [line, col] = lineCol(doc, at);
  return fmt::format("xml: line {}, column {}", line, col);
}

// Character data directly inside the element, CDATA sections included.
std::string charData(const pugi::xml_node& n) {
  std::string out;
  for (auto child : n.children())
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out += child.value();
  return out;
}

Result<int64_t> parseInt(std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty()) return 0;
  std::string_view digits = t;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '-') return fail(fmt::format("\"{}\" is not an integer", t));
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) return fail(fmt::format("number \"{}\" is out of range", t));
  if (ec != std::errc() || p != digits.data() + digits.size()) return fail(fmt::format("\"{}\" is not an integer", t));
  return v;
}

Result<bool> parseBool(std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty()) return false;
  for (auto s : {"1", "t", "T", "true", "TRUE", "True"})
    if (t == s) return true;
  for (auto s : {"0", "f", "F", "false", "FALSE", "False"})
    if (t == s) return false;
  return fail(fmt::format("\"{}\" is not a boolean", t));
}

class Reader {
 public:
  Reader(std::string_view doc, pugi::xml_node node) : doc_(doc), node_(node) {}

  Error err(std::string_view attr, std::string_view msg) const {
    return Error(fmt::format("{}: attribute \"{}\" of <{}>: {}", where(doc_, node_), attr, node_.name(), msg));
  }

  void str(const char* attr, std::string& out) const {
    if (auto a = node_.attribute(attr)) out = a.value();
  }
  void optStr(const char* attr, std::optional<std::string>& out) const {
    if (auto a = node_.attribute(attr)) out = a.value();
  }
  MaybeError boolean(const char* attr, bool& out) const {
    auto a = node_.attribute(attr);
    if (!a) return std::nullopt;
    auto b = parseBool(a.value());
    if (!b) return err(attr, b.error().text());
    out = *b;
    return std::nullopt;
  }
  MaybeError port(const char* attr, uint16_t& out) const {
    auto a = node_.attribute(attr);
    if (!a) return std::nullopt;
    auto n = parseInt(a.value());
    if (!n) return err(attr, n.error().text());
    if (*n < 0 || *n > 65535) return err(attr, fmt::format("port {} is outside 0 to 65535", *n));
    out = static_cast<uint16_t>(*n);
    return std::nullopt;
  }
  MaybeError delay(const char* attr, std::optional<CheckDuration>& out) const {
    auto a = node_.attribute(attr);
    if (!a) return std::nullopt;
    auto d = parseDuration(a.value());
    if (!d) return err(attr, d.error().text());
    out = CheckDuration{*d};
    return std::nullopt;
  }

 private:
  std::string_view doc_;
  pugi::xml_node node_;
};

#define TRY(expr) \
  if (auto e_ = (expr)) return fail(std::move(*e_))

}  // namespace

Result<std::unique_ptr<CheckConfig>> parseXML(std::string_view content) {
  pugi::xml_document doc;
  pugi::xml_parse_result res;
  try {
    res = doc.load_buffer(content.data(), content.size(), pugi::parse_default | pugi::parse_ws_pcdata,
                          pugi::encoding_utf8);
  } catch (const std::exception& e) {
    return fail(std::string("xml: ") + e.what());
  }
  if (!res) {
    auto [line, col] = lineCol(content, res.offset < 0 ? 0 : static_cast<size_t>(res.offset));
    return fail(fmt::format("xml: line {}, column {}: {}", line, col, res.description()));
  }
  pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != "check")
    return fail(fmt::format("{}: root element is <{}>, expected <check>", where(content, root), root.name()));

  auto c = std::make_unique<CheckConfig>();
  Reader r(content, root);
  r.str("name", c->Name);
  r.optStr("hostOverride", c->HostOverride);
  r.str("type", c->CheckType);
  if (auto n = root.child("nsca")) {
    Reader rn(content, n);
    auto nsca = std::make_shared<NscaNgConfig>();
    rn.str("server", nsca->Server);
    TRY(rn.port("port", nsca->Port));
    rn.optStr("authID", nsca->AuthID);
    rn.str("psk", nsca->PSK);
    if (auto a = n.attribute("maxCommandSize")) {
      auto size = parseInt(a.value());
      if (!size) return fail(rn.err("maxCommandSize", size.error().text()));
      nsca->MaxCommandSize = *size;
    }
    c->NscaConfig = std::move(nsca);
  }
  r.str("exe", c->Executable);
  TRY(r.boolean("disabled", c->Disabled));

  // XML cannot say "no value": an "arg" always has one, maybe empty. Like
  // "env" below, "arguments" without "arg" leaves the list absent.
  for (auto args : root.children("arguments")) {
    for (auto arg : args.children("arg")) {
      if (!c->Arguments) c->Arguments.emplace();
      Reader ra(content, arg);
      Argument a;
      ra.str("flag", a.Switch);
      ra.str("type", a.Type);
      a.Value = charData(arg);
      TRY(ra.boolean("noValQuotes", a.NoValueQuoting));
      ra.optStr("sep", a.Separator);
      c->Arguments->emplace_back(std::move(a));
    }
  }
  r.optStr("user", c->Username);
  // Nor "an empty environment": without "kv" the field stays absent.
  for (auto env : root.children("env")) {
    for (auto kv : env.children("kv")) {
      if (!c->Environ) c->Environ.emplace();
      Env e;
      if (auto a = kv.attribute("key")) e.Key = a.value();
      e.Value = charData(kv);
      c->Environ->emplace_back(std::move(e));
    }
  }
  TRY(r.boolean("addEnv", c->AddEnv));
  r.optStr("cwd", c->WorkingDir);
  TRY(r.delay("delay", c->Delay));
  for (auto codes : root.children("returnCodes")) {
    for (auto ret : codes.children("return")) {
      auto n = parseInt(charData(ret));
      if (!n) return fail(fmt::format("{}: <return>: {}", where(content, ret), n.error().text()));
      if (!c->AcceptableReturns) c->AcceptableReturns.emplace();
      c->AcceptableReturns->push_back(*n);
    }
  }
  TRY(r.delay("timeout", c->Timeout));
  return c;
}

}  // namespace ostrell::config
