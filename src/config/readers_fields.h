#pragma once
// The fields of a check definition and of the agent file's [NSCA] table,
// described once: for every field, its key in JSON, XML, YAML and the agent
// file (TOML) and the member it fills. readRecord walks a table and fills a
// record; each reader supplies only how its format finds a key and reads a
// scalar (the Format requirements below).

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "config/check_config.h"
#include "config/nscang_config.h"

namespace ostrell::config {

struct Keys {
  const char* json;
  // "@name": an attribute; ".": the element's character data; "name": a
  // child element (a nested record); "list/item": the "item" children of
  // every "list" element.
  const char* xml;
  const char* yaml;
  // The agent file's key; none for the fields only a check definition has.
  const char* toml = nullptr;
};

using ArgumentRecords = std::optional<ArgumentList>;
using EnvList = std::optional<std::vector<std::optional<Env>>>;
using CodeList = std::optional<std::vector<int64_t>>;
using TextList = std::optional<std::vector<std::string>>;

template <class Rec>
using Member =
    std::variant<std::string Rec::*, std::optional<std::string> Rec::*, bool Rec::*, uint16_t Rec::*,
                 std::optional<int64_t> Rec::*, std::optional<CheckDuration> Rec::*, CodeList Rec::*, TextList Rec::*,
                 ArgumentRecords Rec::*, EnvList Rec::*, std::shared_ptr<NscaNgConfig> Rec::*>;

template <class Rec>
struct Field {
  Keys keys;
  Member<Rec> member;
};

// The tables, in declaration order: the order in which fields are read, so
// the first error a file has is the one reported.
std::span<const Field<CheckConfig>> checkFields();
std::span<const Field<NscaNgConfig>> nscaFields();
std::span<const Field<Argument>> argumentFields();
std::span<const Field<Env>> envFields();

template <class Rec>
std::span<const Field<Rec>> fieldsOf();
template <>
inline std::span<const Field<CheckConfig>> fieldsOf<CheckConfig>() {
  return checkFields();
}
template <>
inline std::span<const Field<NscaNgConfig>> fieldsOf<NscaNgConfig>() {
  return nscaFields();
}
template <>
inline std::span<const Field<Argument>> fieldsOf<Argument>() {
  return argumentFields();
}
template <>
inline std::span<const Field<Env>> fieldsOf<Env>() {
  return envFields();
}

// What a field wants, so that each format words "expected ..." its own way.
enum class Want { Text, Duration };

// A Format F supplies:
//   Record, Value                   a record (object, element, mapping) and one value in it
//   static constexpr const char* Keys::* key      its column of the table
//   std::optional<Value> find(const Record&, const char* key)   none when the key is missing
//   bool isNull(const Value&)       the format's null (absent); XML has none
//   Result<std::string> text(const Value&, path, Want)
//   Result<bool> boolean(const Value&, path)
//   Result<int64_t> integer(const Value&, path)   a null value is the number 0
//   Result<std::vector<Value>> items(const Value&, path)   the elements of a list
//   Result<Record> record(const Value&, path)
//   Error error(const Value&, path, msg)          an error about the value, in the format's form
//   Error portError(const Value&, path, n)        optional: the port rule in the format's own words
// A key of nullptr in the format's column: the format has no such field.
// `path` is the field's place in the format's own keys ("nsca.port",
// "Arguments[2].type").

template <class F, class Rec>
Result<> readRecord(const F& f, const typename F::Record& rec, const std::string& path, Rec& out);

// The port rule, one for every file that names a server.
inline bool isPort(int64_t n) { return n >= 0 && n <= 65535; }

namespace fields_detail {

inline std::string at(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

template <class F>
Result<> read(const F& f, const typename F::Value& v, const std::string& at, std::string& out) {
  if (f.isNull(v)) return {};
  auto s = f.text(v, at, Want::Text);
  if (!s) return fail(s.error());
  out = std::move(*s);
  return {};
}

template <class F>
Result<> read(const F& f, const typename F::Value& v, const std::string& at, std::optional<std::string>& out) {
  if (f.isNull(v)) {
    out.reset();
    return {};
  }
  auto s = f.text(v, at, Want::Text);
  if (!s) return fail(s.error());
  out = std::move(*s);
  return {};
}

template <class F>
Result<> read(const F& f, const typename F::Value& v, const std::string& at, bool& out) {
  if (f.isNull(v)) return {};
  auto b = f.boolean(v, at);
  if (!b) return fail(b.error());
  out = *b;
  return {};
}

template <class F>
Result<> read(const F& f, const typename F::Value& v, const std::string& at, uint16_t& out) {
  if (f.isNull(v)) return {};
  auto n = f.integer(v, at);
  if (!n) return fail(n.error());
  if (!isPort(*n)) {
    if constexpr (requires { f.portError(v, at, *n); })
      return fail(f.portError(v, at, *n));
    else
      return fail(f.error(v, at, fmt::format("port {} is outside 0 to 65535", *n)));
  }
  out = static_cast<uint16_t>(*n);
  return {};
}

template <class F>
Result<> read(const F& f, const typename F::Value& v, const std::string& at, std::optional<int64_t>& out) {
  if (f.isNull(v)) {
    out.reset();
    return {};
  }
  auto n = f.integer(v, at);
  if (!n) return fail(n.error());
  out = *n;
  return {};
}

template <class F>
Result<> read(const F& f, const typename F::Value& v, const std::string& at, std::optional<CheckDuration>& out) {
  if (f.isNull(v)) {
    out.reset();
    return {};
  }
  auto s = f.text(v, at, Want::Duration);
  if (!s) return fail(s.error());
  auto d = parseCheckDuration(*s);
  if (!d) return fail(f.error(v, at, d.error().text()));
  out = *d;
  return {};
}

template <class F>
Result<> read(const F& f, const typename F::Value& v, const std::string& at, CodeList& out) {
  if (f.isNull(v)) return {};
  auto items = f.items(v, at);
  if (!items) return fail(items.error());
  std::vector<int64_t> codes;
  codes.reserve(items->size());
  for (size_t i = 0; i < items->size(); ++i) {
    auto n = f.integer((*items)[i], fmt::format("{}[{}]", at, i));
    if (!n) return fail(n.error());
    codes.push_back(*n);
  }
  out = std::move(codes);
  return {};
}

// A list of texts, each element as written.
template <class F>
Result<> read(const F& f, const typename F::Value& v, const std::string& at, TextList& out) {
  if (f.isNull(v)) {
    out.reset();
    return {};
  }
  auto items = f.items(v, at);
  if (!items) return fail(items.error());
  std::vector<std::string> texts;
  texts.reserve(items->size());
  for (size_t i = 0; i < items->size(); ++i) {
    auto s = f.text((*items)[i], fmt::format("{}[{}]", at, i), Want::Text);
    if (!s) return fail(s.error());
    texts.push_back(std::move(*s));
  }
  out = std::move(texts);
  return {};
}

// A list of optional records: null elements stay as absent entries.
template <class F, class T>
Result<> read(const F& f, const typename F::Value& v, const std::string& at,
              std::optional<std::vector<std::optional<T>>>& out) {
  if (f.isNull(v)) {
    out.reset();
    return {};
  }
  auto items = f.items(v, at);
  if (!items) return fail(items.error());
  std::vector<std::optional<T>> list;
  list.reserve(items->size());
  for (size_t i = 0; i < items->size(); ++i) {
    const auto& el = (*items)[i];
    if (f.isNull(el)) {
      list.emplace_back(std::nullopt);
      continue;
    }
    std::string elAt = fmt::format("{}[{}]", at, i);
    auto r = f.record(el, elAt);
    if (!r) return fail(r.error());
    T one;
    if (auto filled = readRecord(f, *r, elAt, one); !filled) return filled;
    list.emplace_back(std::move(one));
  }
  out = std::move(list);
  return {};
}

// The argument records, read as any list of records and then packed.
template <class F>
Result<> read(const F& f, const typename F::Value& v, const std::string& at, ArgumentRecords& out) {
  std::optional<std::vector<std::optional<Argument>>> records;
  if (auto r = read(f, v, at, records); !r) return r;
  if (records)
    out.emplace(*records);
  else
    out.reset();
  return {};
}

template <class F>
Result<> read(const F& f, const typename F::Value& v, const std::string& at, std::shared_ptr<NscaNgConfig>& out) {
  if (f.isNull(v)) return {};
  auto r = f.record(v, at);
  if (!r) return fail(r.error());
  auto n = std::make_shared<NscaNgConfig>();
  if (auto filled = readRecord(f, *r, at, *n); !filled) return filled;
  out = std::move(n);
  return {};
}

}  // namespace fields_detail

template <class F, class Rec>
Result<> readRecord(const F& f, const typename F::Record& rec, const std::string& path, Rec& out) {
  for (const Field<Rec>& field : fieldsOf<Rec>()) {
    const char* key = field.keys.*F::key;
    if (!key) continue;
    auto v = f.find(rec, key);
    if (!v) continue;
    const std::string at = fields_detail::at(path, key);
    Result<> filled =
        std::visit([&](auto member) { return fields_detail::read(f, *v, at, out.*member); }, field.member);
    if (!filled) return filled;
  }
  return {};
}

}  // namespace ostrell::config
