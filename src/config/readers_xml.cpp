// XML check definitions: root element "check", case-sensitive names,
// unknown attributes and elements ignored (and said, readers_unknown.h). Character data of "arg" and "kv"
// is kept verbatim; numbers and booleans are trimmed before parsing.

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <pugixml.hpp>
#include <tuple>

#include "config/readers.h"
#include "config/readers_fields.h"
#include "config/readers_unknown.h"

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

// How XML finds a key and reads a scalar, for readRecord. A value is an
// attribute of an element, or an element's character data.
class XmlFormat {
 public:
  using Record = pugi::xml_node;
  struct Value {
    pugi::xml_node node;
    const char* attr = nullptr;  // the attribute; none for the element's character data or children
    const char* list = nullptr;  // "list/item": the items below `node`
  };
  static constexpr const char* Keys::*key = &Keys::xml;
  static constexpr bool foldCase = false;

  explicit XmlFormat(std::string_view doc) : doc_(doc) {}

  // Attributes are named as written, elements in angle brackets, so a
  // field written as the wrong kind is told apart ("unknown key '<delay>';
  // did you mean 'delay'?").
  std::string knownName(const char* k) const {
    if (k[0] == '@') return k + 1;
    if (std::string_view(k) == ".") return {};
    return "<" + split(k).first + ">";
  }
  std::string itemName(const char* k) const { return "<" + split(k).second + ">"; }
  std::vector<KeyAt> keysOf(const Record& node, const std::string&) const {
    std::vector<KeyAt> out;
    for (auto a : node.attributes()) out.push_back(placed(a.name(), a.name(), node));
    for (auto child : node.children())
      if (child.type() == pugi::node_element) out.push_back(elementKey(child));
    return out;
  }
  void listStrays(const Record& node, const char* k, std::vector<KeyAt>& out) const {
    if (!std::strchr(k, '/')) return;
    auto [list, item] = split(k);
    for (auto l : node.children(list.c_str()))
      for (auto child : l.children())
        if (child.type() == pugi::node_element && item != child.name()) out.push_back(elementKey(child));
  }

  std::optional<Value> find(const Record& node, const char* k) const {
    if (k[0] == '@') {
      if (!node.attribute(k + 1)) return std::nullopt;
      return Value{node, k + 1};
    }
    if (std::string_view(k) == ".") return Value{node};
    if (std::strchr(k, '/')) {
      // Without any item the list stays absent: XML cannot say "an empty list".
      auto [list, item] = split(k);
      for (auto l : node.children(list.c_str()))
        if (l.child(item.c_str())) return Value{node, nullptr, k};
      return std::nullopt;
    }
    if (auto child = node.child(k)) return Value{child};
    return std::nullopt;
  }
  bool isNull(const Value&) const { return false; }

  Error error(const Value& v, const std::string&, std::string_view msg) const {
    if (v.attr)
      return Error(fmt::format("{}: attribute \"{}\" of <{}>: {}", where(doc_, v.node), v.attr, v.node.name(), msg));
    return Error(fmt::format("{}: <{}>: {}", where(doc_, v.node), v.node.name(), msg));
  }

  Result<std::string> text(const Value& v, const std::string&, Want) const {
    if (v.attr) return std::string(v.node.attribute(v.attr).value());
    return charData(v.node);
  }
  Result<bool> boolean(const Value& v, const std::string& at) const {
    auto b = parseBool(*text(v, at, Want::Text));
    if (!b) return fail(error(v, at, b.error().text()));
    return *b;
  }
  Result<int64_t> integer(const Value& v, const std::string& at) const {
    auto n = parseInt(*text(v, at, Want::Text));
    if (!n) return fail(error(v, at, n.error().text()));
    return *n;
  }
  Result<std::vector<Value>> items(const Value& v, const std::string&) const {
    std::vector<Value> out;
    auto [list, item] = split(v.list);
    for (auto l : v.node.children(list.c_str()))
      for (auto i : l.children(item.c_str())) out.push_back(Value{i});
    return out;
  }
  Result<Record> record(const Value& v, const std::string&) const { return v.node; }

 private:
  KeyAt elementKey(const pugi::xml_node& n) const {
    KeyAt k{fmt::format("<{}>", n.name())};
    if (auto off = n.offset_debug(); off > 0 && static_cast<size_t>(off) <= doc_.size()) {
      std::tie(k.line, k.column) = lineCol(doc_, static_cast<size_t>(off) - 1);  // at its '<'
    }
    return k;
  }
  // An attribute's place, from where its name lies in the parser's copy of
  // the text (parsed in place, so offsets are the text's); its element's
  // place when that cannot be told.
  KeyAt placed(std::string name, const char* at, const pugi::xml_node& owner) const {
    KeyAt k{std::move(name)};
    pugi::xml_node root = owner;
    while (root.parent() && root.parent().type() == pugi::node_element) root = root.parent();
    if (auto rootOff = root.offset_debug(); rootOff >= 0) {
      const char* base = root.name() - rootOff;
      if (at >= base && static_cast<size_t>(at - base) < doc_.size()) {
        std::tie(k.line, k.column) = lineCol(doc_, static_cast<size_t>(at - base));
        return k;
      }
    }
    KeyAt e = elementKey(owner);
    k.line = e.line;
    k.column = e.column;
    return k;
  }

  static std::pair<std::string, std::string> split(std::string_view k) {
    size_t slash = k.find('/');
    return {std::string(k.substr(0, slash)), std::string(k.substr(slash + 1))};
  }

  std::string_view doc_;
};

}  // namespace

Result<std::unique_ptr<CheckConfig>> parseXML(std::string_view content, std::vector<std::string>* unknown) {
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
  const XmlFormat f(content);
  if (auto filled = readRecord(f, root, "", *c); !filled) return fail(std::move(filled.error()));
  if (unknown) unknownKeys<CheckConfig>(f, root, "", *unknown);
  return c;
}

}  // namespace ostrell::config
