/*
 * Builds the text of one argv element from an argument record, and words a warning when that
 * element would carry a blank or quotes that no shell takes off. argumentWarning tests for a blank
 * in the separator first and hands every other case to quotesWarning. Both cite what
 * argumentElement returns, so the message shows what the program gets.
 */
#include "config/argument.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/utf8.h"

namespace ostrell::config {

namespace {

// How each kind is written; `Other` adds nothing of its own.
struct Form {
  std::string_view prefix;
  std::string_view sep;  // when the record sets none
};

// Rows stand in the order of ArgKind, whose numeric value is the index. Other lies past the end
// and gives nullptr, so a caller taking any kind must check.
const Form* formOf(ArgKind k) {
  static constexpr std::array<Form, 4> kForms{{
      {"-", " "},   // short
      {"--", "="},  // long
      {"/", ":"},   // ms
      {"", ""},     // positional
  }};
  const auto i = static_cast<size_t>(k);
  return i < kForms.size() ? &kForms[i] : nullptr;
}

bool safeChar(unsigned char ch) {
  if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) return true;
  switch (ch) {
    case '_':
    case '@':
    case '%':
    case '+':
    case '=':
    case ':':
    case ',':
    case '.':
    case '/':
    case '-':
      return true;
    default:
      return false;
  }
}

bool isBlank(char ch) { return ch == ' ' || ch == '\t'; }

}  // namespace

std::string shellQuote(std::string_view word) {
  if (word.empty()) return "''";
  bool safe = true;
  for (unsigned char ch : word) {
    if (!safeChar(ch)) {
      safe = false;
      break;
    }
  }
  if (safe) return std::string(word);
  std::string out = "'";
  for (char ch : word) {
    // Single quotes allow no escape inside, so a quote closes the string, adds itself in double
    // quotes and reopens it: it's becomes 'it'"'"'s'.
    if (ch == '\'')
      out += "'\"'\"'";
    else
      out += ch;
  }
  out += '\'';
  return out;
}

std::string argumentElement(const ArgumentView& a) {
  std::string out;
  const Form* k = formOf(a.Kind);
  const bool positional = a.Kind == ArgKind::Positional;
  if (k) out += k->prefix;
  if (!positional) out += a.Switch;
  // A separator is written only ahead of a value, and not for a positional record. Long switch
  // warn with value 5 gives --warn=5; value a b gives --warn='a b'.
  if (a.Value) {
    if (!positional) {
      if (a.Separator)
        out += *a.Separator;
      else if (k)
        out += k->sep;
    }
    if (a.NoValueQuoting)
      out += *a.Value;
    else
      out += shellQuote(*a.Value);
  }
  return out;
}

namespace {

// Element texts come from a definition file: show a bounded part.
constexpr size_t kShown = 80;

// A value the rendering puts in shell quotes, which no shell ever takes off.
std::optional<std::string> quotesWarning(const ArgumentView& a, size_t number) {
  // Comparing with the quoted form also catches an empty value, which would arrive as two quote
  // characters.
  if (!a.Value || a.NoValueQuoting || !formOf(a.Kind) || shellQuote(*a.Value) == *a.Value) return std::nullopt;
  return fmt::format(
      "argument {} reaches the plugin as {} with the quotes, since no shell runs it to take them off. Set "
      "no_val_quotes to true, or write the arguments as argv, each element as the plugin should get it",
      number, utf8::excerpt(argumentElement(a), kShown));
}

}  // namespace

std::optional<std::string> argumentWarning(const ArgumentView& a, size_t number) {
  const bool isShort = a.Kind == ArgKind::Short;
  if ((!isShort && a.Kind != ArgKind::Long) || !a.Value) return quotesWarning(a, number);
  // The kind is Short or Long here, so formOf cannot return nullptr. A separator set to empty text
  // replaces the default, which for a short flag is itself a blank.
  const std::string_view sep = a.Separator ? *a.Separator : formOf(a.Kind)->sep;
  if (std::find_if(sep.begin(), sep.end(), isBlank) == sep.end()) return quotesWarning(a, number);
  const std::string element = argumentElement(a);
  const std::string shown = utf8::excerpt(element, kShown);
  const std::string prefix = isShort ? "-" : "--";
  std::string reads;
  if (isShort) {
    // Skips the dash and one switch character: w with value 5 makes "-w 5" and leaves " 5". The
    // min keeps an empty switch in range.
    const std::string rest = element.substr(prefix.size() + std::min<size_t>(a.Switch.size(), 1));
    reads =
        fmt::format("a plugin reads the value of -{} as \"{}\"", a.Switch.substr(0, 1), utf8::excerpt(rest, kShown));
  } else {
    reads = "a plugin looks for a long option whose name holds the space and the value";
  }
  return fmt::format(
      "argument {} ({}) is one program argument holding the flag, a space and the value; {}. Write it "
      "without a separator (sep set to \"\") or as two positional arguments ({}{}, then the value)",
      number, shown, reads, prefix,
      a.Switch.size() > kShown ? std::string(a.Switch.substr(0, kShown)) + "..." : std::string(a.Switch));
}

}  // namespace ostrell::config
