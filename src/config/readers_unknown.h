#pragma once
// The keys a definition sets that no field of the table reads, found by
// walking the same table readRecord walks (readers_fields.h), so a field
// added to the table is known here at once. A format that can say them
// supplies, beside readRecord's requirements:
//   static constexpr bool foldCase               keys match without regard to case
//   std::vector<KeyAt> keysOf(const Record&, path)   every key the record sets, with its place
//   std::string knownName(const char* key)       a table key as keysOf names it; empty: not a key
//   optional: void listStrays(const Record&, const char* key, std::vector<KeyAt>&)
//             the entries of a list field that are not its items (XML's other elements)

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "config/readers_fields.h"
#include "config/unknown_keys.h"

namespace ostrell::config {

namespace unknown_detail {

template <class T>
struct ListOf {
  using type = void;
};
template <class T>
struct ListOf<std::optional<std::vector<std::optional<T>>>> {
  using type = T;
};

template <>
struct ListOf<ArgumentRecords> {
  using type = Argument;
};

template <class M>
struct MemberType;
template <class T, class Rec>
struct MemberType<T Rec::*> {
  using type = T;
};

}  // namespace unknown_detail

template <class Rec, class F>
void unknownKeys(const F& f, const typename F::Record& rec, const std::string& path, std::vector<std::string>& out) {
  std::vector<std::string> names;
  for (const Field<Rec>& field : fieldsOf<Rec>())
    if (const char* key = field.keys.*F::key)
      if (std::string n = f.knownName(key); !n.empty()) names.push_back(std::move(n));
  const std::vector<std::string_view> known(names.begin(), names.end());
  const std::vector<KeyAt> keys = f.keysOf(rec, path);
  warnUnknown(keys, known, F::foldCase, out);

  for (const Field<Rec>& field : fieldsOf<Rec>()) {
    const char* key = field.keys.*F::key;
    if (!key) continue;
    std::visit(
        [&](auto member) {
          using T = typename unknown_detail::MemberType<decltype(member)>::type;
          using Item = typename unknown_detail::ListOf<T>::type;
          if constexpr (std::is_same_v<T, std::shared_ptr<NscaNgConfig>>) {
            auto v = f.find(rec, key);
            if (!v || f.isNull(*v)) return;
            const std::string at = fields_detail::at(path, key);
            if (auto r = f.record(*v, at)) unknownKeys<NscaNgConfig>(f, *r, at, out);
          } else if constexpr (std::is_same_v<T, TextList>) {
            if constexpr (requires { f.listStrays(rec, key, std::declval<std::vector<KeyAt>&>()); }) {
              std::vector<KeyAt> strays;
              f.listStrays(rec, key, strays);
              const std::string item = f.itemName(key);
              const std::string_view only[] = {item};
              warnUnknown(strays, only, F::foldCase, out);
            }
          } else if constexpr (!std::is_void_v<Item>) {
            if constexpr (requires { f.listStrays(rec, key, std::declval<std::vector<KeyAt>&>()); }) {
              std::vector<KeyAt> strays;
              f.listStrays(rec, key, strays);
              const std::string item = f.itemName(key);
              const std::string_view only[] = {item};
              warnUnknown(strays, only, F::foldCase, out);
            }
            auto v = f.find(rec, key);
            if (!v || f.isNull(*v)) return;
            const std::string at = fields_detail::at(path, key);
            auto items = f.items(*v, at);
            if (!items) return;
            for (size_t i = 0; i < items->size(); ++i) {
              const auto& el = (*items)[i];
              if (f.isNull(el)) continue;
              const std::string elAt = fmt::format("{}[{}]", at, i);
              if (auto r = f.record(el, elAt)) unknownKeys<Item>(f, *r, elAt, out);
            }
          }
        },
        field.member);
  }
}

}  // namespace ostrell::config
