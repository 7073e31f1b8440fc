#include "config/config_toml_guard.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

namespace ostrell::config {

namespace {

// toml++ refuses values nested deeper than this (TOML_MAX_NESTED_VALUES),
// counting the value of a key as the first level. The walk stops there too,
// which also bounds its recursion.
constexpr int kMaxNesting = 256;

constexpr std::string_view kOutsideAscii = "characters outside the ASCII range belong in strings and comments only";
constexpr std::string_view kAfterBackslash =
    "a character outside the ASCII range may not follow a backslash or a line-ending backslash";

bool isAscii(int c) { return c >= 0 && c < 0x80; }
bool isDigit(int c) { return c >= '0' && c <= '9'; }
bool isLetter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isBareKeyChar(int c) { return isLetter(c) || isDigit(c) || c == '-' || c == '_'; }
// Every character of a number, date, time, boolean, inf or nan. toml++ reads
// a bare value up to the next white space, ',', ']', '}' or '#'; anything
// else before that is a mistake the walk stops at.
bool isBareValueChar(int c) { return isBareKeyChar(c) || c == '+' || c == '.' || c == ':'; }

// Follows the text the way toml++ reads it. Each step returns false once the
// walk has stopped; `stop_` then says where and why.
class Walk {
 public:
  explicit Walk(std::string_view t) : t_(t), i_(t.starts_with("\xEF\xBB\xBF") ? 3 : 0), start_(i_) {}

  std::optional<TomlTextStop> run() {
    document();
    return stop_;
  }

 private:
  int peek(size_t k = 0) const { return i_ + k < t_.size() ? static_cast<unsigned char>(t_[i_ + k]) : -1; }
  bool eof() const { return i_ >= t_.size(); }
  bool startsWith(std::string_view s) const { return t_.substr(i_).starts_with(s); }
  void next(size_t n = 1) { i_ = std::min(t_.size(), i_ + n); }

  bool stopHere(std::string what, bool refuse = false) {
    TomlTextStop s;
    s.offset = i_;
    for (size_t k = start_; k < i_; ++k) {
      if (t_[k] == '\n') {
        ++s.line;
        s.column = 1;
      } else if ((static_cast<unsigned char>(t_[k]) & 0xC0) != 0x80) {
        ++s.column;
      }
    }
    // Where no string or comment can be, the first thing toml++ does with a
    // character is test it for white space.
    const bool outside = !eof() && !isAscii(peek());
    s.refuse = refuse || outside;
    s.what = outside && !refuse ? std::string(kOutsideAscii) : std::move(what);
    stop_ = std::move(s);
    return false;
  }

  // What stands at the current place, for a message.
  std::string found() const {
    const int c = peek();
    if (c < 0) return "the end of the file";
    if (c == '\n' || (c == '\r' && peek(1) == '\n')) return "the end of the line";
    if (c < 0x20 || c == 0x7F) return fmt::format("U+{:04X}", c);
    return fmt::format("'{}'", static_cast<char>(c));
  }

  void blanks() {
    while (peek() == ' ' || peek() == '\t') next();
  }

  bool lineBreak() {
    if (peek() == '\n') {
      next();
      return true;
    }
    if (peek() == '\r' && peek(1) == '\n') {
      next(2);
      return true;
    }
    return false;
  }

  // From '#' up to the line break. toml++ refuses control characters here,
  // so the walk need not.
  void comment() {
    while (!eof() && peek() != '\n' && !(peek() == '\r' && peek(1) == '\n')) next();
  }

  // After a table header or a key and its value.
  bool lineEnd() {
    blanks();
    if (peek() == '#') comment();
    if (eof() || lineBreak()) return true;
    return stopHere(fmt::format("expected a comment or the end of the line, found {}", found()));
  }

  void document() {
    while (!eof()) {
      blanks();
      if (peek() == '#') comment();
      if (eof() || lineBreak()) continue;
      const int c = peek();
      if (c == '[') {
        if (!tableHeader()) return;
      } else if (isBareKeyChar(c) || c == '"' || c == '\'') {
        if (!keyValue(1)) return;
      } else {
        stopHere(fmt::format("expected a key, a table header or a comment, found {}", found()));
        return;
      }
      if (!lineEnd()) return;
    }
  }

  bool tableHeader() {
    next();  // '['
    const bool arrayOfTables = peek() == '[';
    if (arrayOfTables) next();
    blanks();
    if (!key("a table name")) return false;
    if (peek() != ']') return stopHere(fmt::format("expected ']' after the table name, found {}", found()));
    next();
    if (arrayOfTables) {
      if (peek() != ']') return stopHere(fmt::format("expected ']]' after the table name, found {}", found()));
      next();
    }
    return true;
  }

  // Bare, quoted and dotted keys, and the blanks after them.
  bool key(std::string_view what) {
    for (;;) {
      const int c = peek();
      if (isBareKeyChar(c)) {
        while (isBareKeyChar(peek())) next();
      } else if (c == '"' || c == '\'') {
        if (startsWith("\"\"\"") || startsWith("'''")) return stopHere("a key may not be a multi-line string");
        if (!(c == '"' ? basicString() : literalString())) return false;
      } else {
        return stopHere(fmt::format("expected {}, found {}", what, found()));
      }
      blanks();
      if (peek() != '.') return true;
      next();
      blanks();
      what = "a key after '.'";
    }
  }

  bool keyValue(int depth) {
    if (!key("a key")) return false;
    if (peek() != '=') return stopHere(fmt::format("expected '=' after the key, found {}", found()));
    next();
    blanks();
    return value(depth);
  }

  bool value(int depth) {
    if (depth > kMaxNesting)
      return stopHere(fmt::format("arrays and inline tables are nested more than {} deep", kMaxNesting));
    const int c = peek();
    if (c == '"') return startsWith("\"\"\"") ? multiLineBasicString() : basicString();
    if (c == '\'') return startsWith("'''") ? multiLineLiteralString() : literalString();
    if (c == '[') return array(depth);
    if (c == '{') return inlineTable(depth);
    if (isBareValueChar(c)) {
      bareValue();
      return true;
    }
    return stopHere(fmt::format("expected a value, found {}", found()));
  }

  void bareValue() {
    const size_t begin = i_;
    while (isBareValueChar(peek())) next();
    // A date and a time may be parted by one space (1979-05-27 07:32:00).
    const std::string_view v = t_.substr(begin, i_ - begin);
    const bool date = v.size() == 10 && v[4] == '-' && v[7] == '-' && isDigit(v[0]) && isDigit(v[1]) && isDigit(v[2]) &&
                      isDigit(v[3]) && isDigit(v[5]) && isDigit(v[6]) && isDigit(v[8]) && isDigit(v[9]);
    if (date && peek() == ' ' && isDigit(peek(1))) {
      next();
      while (isBareValueChar(peek())) next();
    }
  }

  // Blank lines and comments may stand between the elements.
  bool array(int depth) {
    next();  // '['
    bool afterElement = false;
    for (;;) {
      blanks();
      if (peek() == '#') comment();
      if (lineBreak()) continue;
      if (eof()) return stopHere("the array is not closed");
      if (peek() == ']') {
        next();
        return true;
      }
      if (peek() == ',') {
        if (!afterElement) return stopHere("expected a value or ']', found ','");
        afterElement = false;
        next();
        continue;
      }
      if (afterElement) return stopHere(fmt::format("expected ',' or ']' after the element, found {}", found()));
      if (!value(depth + 1)) return false;
      afterElement = true;
    }
  }

  // On one line, without a comma after the last pair.
  bool inlineTable(int depth) {
    next();  // '{'
    blanks();
    if (peek() == '}') {
      next();
      return true;
    }
    for (;;) {
      if (!keyValue(depth + 1)) return false;
      blanks();
      if (peek() == '}') {
        next();
        return true;
      }
      if (peek() != ',') return stopHere(fmt::format("expected ',' or '}}' after the value, found {}", found()));
      next();
      blanks();
    }
  }

  bool basicString() {
    next();  // '"'
    for (;;) {
      const int c = peek();
      if (c == '"') {
        next();
        return true;
      }
      if (c < 0 || c == '\n') return stopHere("the string is not closed on its line");
      if (c == '\\') {
        next();
        if (!isAscii(peek()) && !eof()) return stopHere(std::string(kAfterBackslash), true);
        if (peek() != '\n') next();
        continue;
      }
      next();
    }
  }

  bool literalString() {
    next();  // '\''
    for (;;) {
      const int c = peek();
      if (c == '\'') {
        next();
        return true;
      }
      if (c < 0 || c == '\n') return stopHere("the string is not closed on its line");
      next();
    }
  }

  // Past the closing delimiter and the up to two quotes the string may end
  // with before it.
  void closeMultiLine(char q) {
    next(3);
    for (int k = 0; k < 2 && peek() == q; ++k) next();
  }

  bool multiLineBasicString() {
    next(3);
    auto blank = [](int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    for (;;) {
      if (eof()) return stopHere("the multi-line string is not closed");
      if (startsWith("\"\"\"")) {
        closeMultiLine('"');
        return true;
      }
      if (peek() != '\\') {
        next();
        continue;
      }
      // toml++ tests the character after a backslash for white space; after
      // a line-ending backslash, each one up to the first past the blanks
      // and line breaks. Valid TOML or not, none may lie outside the ASCII
      // range.
      next();
      if (blank(peek())) {
        while (blank(peek())) next();
        if (!eof() && !isAscii(peek())) return stopHere(std::string(kAfterBackslash), true);
        continue;
      }
      if (!eof() && !isAscii(peek())) return stopHere(std::string(kAfterBackslash), true);
      next();
    }
  }

  bool multiLineLiteralString() {
    next(3);
    for (;;) {
      if (eof()) return stopHere("the multi-line string is not closed");
      if (startsWith("'''")) {
        closeMultiLine('\'');
        return true;
      }
      next();
    }
  }

  std::string_view t_;
  size_t i_;
  size_t start_;
  std::optional<TomlTextStop> stop_;
};

}  // namespace

std::optional<TomlTextStop> findTomlTextStop(std::string_view text) { return Walk(text).run(); }

Result<> checkTomlText(std::string_view text, std::string_view source) {
  auto stop = findTomlTextStop(text);
  if (!stop) return {};
  // Past the place where the text stops being TOML, toml++ may still read
  // ahead (through a bare value, say) and test what it finds; with only
  // ASCII there it cannot go wrong, and its own message is the one to give.
  if (!stop->refuse) {
    const auto rest = text.substr(stop->offset);
    bool ascii = true;
    for (char c : rest) ascii = ascii && isAscii(static_cast<unsigned char>(c));
    if (ascii) return {};
  }
  return fail(fmt::format("{}:{}:{}: {}", source, stop->line, stop->column, stop->what));
}

}  // namespace ostrell::config
