/*
 * Builds errno errors as "op path: text", leaving out the path and its space when it is empty.
 */
#include "base/error.h"

#include <cctype>
#include <cstring>

namespace ostrell {

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  // A second capital marks an acronym, so a text starting "RPC" keeps its case.
  if (!s.empty() && std::isupper(static_cast<unsigned char>(s[0])) &&
      !(s.size() > 1 && std::isupper(static_cast<unsigned char>(s[1]))))
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error errnoError(std::string_view op, std::string_view path, int err) {
  std::string m(op);
  if (!path.empty()) {
    m += ' ';
    m += path;
  }
  m += ": ";
  m += errnoText(err);
  return Error(std::move(m), kErrnoTag, err);
}

}  // namespace ostrell
