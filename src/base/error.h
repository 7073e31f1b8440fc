#pragma once
// Errors as values. An Error carries the text users see; `tag` and `code`
// let callers recognise a kind of error or one package error without
// comparing texts. A tag is lower-case: the area for a kind ("errno", "nsca",
// "untrusted"), the area and a word for one package error ("nsca.expired");
// a kind that callers test for has a kTag constant beside the code that
// makes it.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ostrell {

struct Error {
  std::string msg;
  std::string_view tag;  // empty for ad-hoc errors; a static name for package errors
  int code = 0;          // meaning depends on tag (errno for kErrnoTag, kind for "nsca")

  Error() = default;
  explicit Error(std::string m, std::string_view t = {}, int c = 0) : msg(std::move(m)), tag(t), code(c) {}

  const std::string& text() const { return msg; }
  // Package errors are equal when their tags are; ad-hoc ones by text.
  bool is(const Error& other) const {
    return tag.empty() ? msg == other.msg : (tag == other.tag && code == other.code);
  }
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string msg) { return std::unexpected(Error(std::move(msg))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

inline constexpr std::string_view kErrnoTag = "errno";

// An error from errno, worded like the platform: "open /x: no such file or
// directory"; tagged kErrnoTag with the errno as its code.
Error errnoError(std::string_view op, std::string_view path, int err);
// The bare strerror text with its first letter lower-cased, as the agent
// words errors: "no such file or directory", "permission denied".
std::string errnoText(int err);

}  // namespace ostrell
