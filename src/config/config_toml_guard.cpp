#include "config/config_toml_guard.h"

#include <fmt/format.h>

namespace ostrell::config {

namespace {

enum class In { Plain, Comment, Basic, Literal, MultiBasic, MultiLiteral };

}  // namespace

MaybeError checkTomlText(std::string_view text, std::string_view source) {
  In in = In::Plain;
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
        } else if (rest.starts_with("\"\"\"")) {
          in = In::MultiBasic;
          skip(3);
          continue;
        } else if (rest.starts_with("'''")) {
          in = In::MultiLiteral;
          skip(3);
          continue;
        } else if (c == '"') {
          in = In::Basic;
        } else if (c == '\'') {
          in = In::Literal;
        }
        break;
      case In::Comment:
        if (c == '\n') in = In::Plain;
        break;
      case In::Basic:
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
          skip(2);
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
