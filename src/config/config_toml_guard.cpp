#include "config/config_toml_guard.h"

#include <fmt/format.h>

namespace ostrell::config {

namespace {

enum class In { Plain, Comment, Basic, Literal, MultiBasic, MultiLiteral };

// Where TOML lets a string begin: a key at the start of a line, after "."
// or "[" or "{" or ","; a value after "=", "[" or ",". Anywhere else a quote
// is already an error, and toml++ reads past it as part of a bare value.
bool opensString(char prev) {
  return prev == '\n' || prev == '=' || prev == '[' || prev == ',' || prev == '{' || prev == '.';
}

}  // namespace

MaybeError checkTomlText(std::string_view text, std::string_view source) {
  In in = In::Plain;
  char prev = '\n';  // the last character in plain text other than a blank
  size_t line = 1, col = 1;
  size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  // Moves past `n` bytes, keeping the line and column.
  auto skip = [&](size_t n) {
    for (; n > 0 && i < text.size(); --n, ++i) {
      if (text[i] == '\n') {
        ++line;
        col = 1;
      } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
        ++col;
      }
    }
  };
  // Past the closing delimiter and the up to two quotes a multi-line string
  // may end with before it.
  auto closeMulti = [&](char q) {
    skip(3);
    for (int k = 0; k < 2 && i < text.size() && text[i] == q; ++k) skip(1);
    in = In::Plain;
  };
  auto escapeError = [&] {
    return Error(fmt::format(
        "{}:{}:{}: a character outside the ASCII range may not follow a backslash or a line-ending backslash", source,
        line, col));
  };
  while (i < text.size()) {
    const char c = text[i];
    const std::string_view rest = text.substr(i);
    switch (in) {
      case In::Plain:
        if (static_cast<unsigned char>(c) >= 0x80)
          return Error(fmt::format("{}:{}:{}: characters outside the ASCII range belong in strings and comments only",
                                   source, line, col));
        if (c == '#') {
          in = In::Comment;
        } else if ((c == '"' || c == '\'') && opensString(prev)) {
          prev = c;
          if (rest.starts_with("\"\"\"") || rest.starts_with("'''")) {
            in = c == '"' ? In::MultiBasic : In::MultiLiteral;
            skip(3);
            continue;
          }
          in = c == '"' ? In::Basic : In::Literal;
        } else if (c != ' ' && c != '\t' && c != '\r') {
          prev = c;
        }
        break;
      case In::Comment:
        if (c == '\n') {
          in = In::Plain;
          prev = c;
        }
        break;
      case In::Basic:
        if (c == '\\' && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80) {
          skip(1);
          return escapeError();
        }
        if (c == '\\' && i + 1 < text.size() && text[i + 1] != '\n') {
          skip(2);
          continue;
        }
        if (c == '"' || c == '\n') in = In::Plain;  // an unclosed string is toml++'s error to report
        break;
      case In::Literal:
        if (c == '\'' || c == '\n') in = In::Plain;
        break;
      case In::MultiBasic:
        if (c == '\\') {
          // toml++ tests the character after a backslash, and after a
          // line-ending backslash the first one past the blanks, for white
          // space: neither may lie outside the ASCII range.
          skip(1);
          if (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) {
            while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n'))
              skip(1);
            if (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x80) return escapeError();
            continue;
          }
          if (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x80) return escapeError();
          skip(1);
          continue;
        }
        if (rest.starts_with("\"\"\"")) {
          closeMulti('"');
          continue;
        }
        break;
      case In::MultiLiteral:
        if (rest.starts_with("'''")) {
          closeMulti('\'');
          continue;
        }
        break;
    }
    skip(1);
  }
  return std::nullopt;
}

}  // namespace ostrell::config
