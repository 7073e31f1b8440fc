#pragma once
// The fields of a check definition, described once: for every field, its
// key in JSON, XML and YAML and the member it fills. readRecord walks a
// table and fills a record; each reader supplies only how its format finds
// a key and reads a scalar (the Format requirements below).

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
};

using ArgumentList = std::optional<std::vector<std::optional<Argument>>>;
using EnvList = std::optional<std::vector<std::optional<Env>>>;
using CodeList = std::optional<std::vector<int64_t>>;

template <class Rec>
using Member = std::variant<std::string Rec::*, std::optional<std::string> Rec::*, bool Rec::*, uint16_t Rec::*,
                            std::optional<int64_t> Rec::*,
                            std::optional<CheckDuration> Rec::*, CodeList Rec::*, ArgumentList Rec::*, EnvList Rec::*,
                            std::shared_ptr<NscaNgConfig> Rec::*>;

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
// `path` is the field's place in the format's own keys ("nsca.port",
// "Arguments[2].type").

template <class F, class Rec>
MaybeError readRecord(const F& f, const typename F::Record& rec, const std::string& path, Rec& out);

namespace fields_detail {

inline std::string at(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

template <class F>
MaybeError read(const F& f, const typename F::Value& v, const std::string& at, std::string& out) {
  if (f.isNull(v)) return std::nullopt;
  auto s = f.text(v, at, Want::Text);
  if (!s) return s.error();
  out = std::move(*s);
  return std::nullopt;
}

template <class F>
MaybeError read(const F& f, const typename F::Value& v, const std::string& at, std::optional<std::string>& out) {
  if (f.isNull(v)) {
    out.reset();
    return std::nullopt;
  }
  auto s = f.text(v, at, Want::Text);
  if (!s) return s.error();
  out = std::move(*s);
  return std::nullopt;
}

template <class F>
MaybeError read(const F& f, const typename F::Value& v, const std::string& at, bool& out) {
  if (f.isNull(v)) return std::nullopt;
  auto b = f.boolean(v, at);
  if (!b) return b.error();
  out = *b;
  return std::nullopt;
}

template <class F>
MaybeError read(const F& f, const typename F::Value& v, const std::string& at, uint16_t& out) {
  if (f.isNull(v)) return std::nullopt;
  auto n = f.integer(v, at);
  if (!n) return n.error();
  if (*n < 0 || *n > 65535) return f.error(v, at, fmt::format("port {} is outside 0 to 65535", *n));
  out = static_cast<uint16_t>(*n);
  return std::nullopt;
}

template <class F>
MaybeError read(const F& f, const typename F::Value& v, const std::string& at, std::optional<int64_t>& out) {
  if (f.isNull(v)) {
    out.reset();
    return std::nullopt;
  }
  auto n = f.integer(v, at);
  if (!n) return n.error();
  out = *n;
  return std::nullopt;
}

template <class F>
MaybeError read(const F& f, const typename F::Value& v, const std::string& at, std::optional<CheckDuration>& out) {
  if (f.isNull(v)) {
    out.reset();
    return std::nullopt;
  }
  auto s = f.text(v, at, Want::Duration);
  if (!s) return s.error();
  auto d = parseCheckDuration(*s);
  if (!d) return f.error(v, at, d.error().text());
  out = *d;
  return std::nullopt;
}

template <class F>
MaybeError read(const F& f, const typename F::Value& v, const std::string& at, CodeList& out) {
  if (f.isNull(v)) return std::nullopt;
  auto items = f.items(v, at);
  if (!items) return items.error();
  std::vector<int64_t> codes;
  codes.reserve(items->size());
  for (size_t i = 0; i < items->size(); ++i) {
    auto n = f.integer((*items)[i], fmt::format("{}[{}]", at, i));
    if (!n) return n.error();
    codes.push_back(*n);
  }
  out = std::move(codes);
  return std::nullopt;
}

// A list of optional records: null elements stay as absent entries.
template <class F, class T>
MaybeError read(const F& f, const typename F::Value& v, const std::string& at,
                std::optional<std::vector<std::optional<T>>>& out) {
  if (f.isNull(v)) {
    out.reset();
    return std::nullopt;
  }
  auto items = f.items(v, at);
  if (!items) return items.error();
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
    if (!r) return r.error();
    T one;
    if (auto e = readRecord(f, *r, elAt, one)) return e;
    list.emplace_back(std::move(one));
  }
  out = std::move(list);
  return std::nullopt;
}

template <class F>
MaybeError read(const F& f, const typename F::Value& v, const std::string& at, std::shared_ptr<NscaNgConfig>& out) {
  if (f.isNull(v)) return std::nullopt;
  auto r = f.record(v, at);
  if (!r) return r.error();
  auto n = std::make_shared<NscaNgConfig>();
  if (auto e = readRecord(f, *r, at, *n)) return e;
  out = std::move(n);
  return std::nullopt;
}

}  // namespace fields_detail

template <class F, class Rec>
MaybeError readRecord(const F& f, const typename F::Record& rec, const std::string& path, Rec& out) {
  for (const Field<Rec>& field : fieldsOf<Rec>()) {
    const char* key = field.keys.*F::key;
    auto v = f.find(rec, key);
    if (!v) continue;
    const std::string at = fields_detail::at(path, key);
    MaybeError e = std::visit([&](auto member) { return fields_detail::read(f, *v, at, out.*member); }, field.member);
    if (e) return e;
  }
  return std::nullopt;
}

}  // namespace ostrell::config
