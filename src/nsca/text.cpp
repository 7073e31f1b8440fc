// Reply trimming, output cleaning and the result lines. UTF-8 is decoded the
// way the monitoring side's tools do: an invalid byte is one U+FFFD.

#include "nsca/text.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/utf8.h"

namespace ostrell::nsca {
namespace {

using utf8::decode;
using utf8::Rune;

bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// "\n" for NUL and line feed, "\t" for tab; a backslash stays single.
std::string_view replacement(char32_t r) {
  switch (r) {
    case 0:
    case '\n':
      return "\\n";
    case '\t':
      return "\\t";
    case '\\':
      return "\\";
    default:
      return {};
  }
}

// Control characters below 32 without a replacement are dropped, so the result holds no raw line
// feed and stays on one line.
std::string replaceFunc(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Rune r = decode(s, i);
    if (auto rep = replacement(r.r); !rep.empty()) {
      out += rep;
    } else if (r.r >= 32) {
      // A stray byte grows to the three bytes of U+FFFD, which keeps the output valid UTF-8 as
      // unitWidth expects.
      if (!r.ok)
        out += "\xEF\xBF\xBD";
      else
        out.append(s.substr(i, r.width));
    }
    i += r.width;
  }
  return out;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    Rune r = decode(s, start);
    if (!isSpace(r.r)) break;
    start += r.width;
  }
  // The end of the last character that is not white space.
  size_t end = start;
  // Runs forward because characters are decoded from their first byte; inner white space is kept,
  // so "a b " ends after the b.
  for (size_t i = start; i < s.size();) {
    Rune r = decode(s, i);
    i += r.width;
    if (!isSpace(r.r)) end = i;
  }
  return s.substr(start, end - start);
}

// The NUL padding goes first because isSpace does not count NUL: "OKAY\r\n\0\0" becomes "OKAY".
// The result is a view into `resp`.
std::string_view trimResp(std::string_view resp) {
  size_t n = resp.size();
  while (n > 0 && resp[n - 1] == '\0') --n;
  return trimSpace(resp.substr(0, n));
}

Error NscaNgErr(errType kind, std::string_view msg) { return Error(std::string(msg), kNscaTag, kind); }

// Expects text from trimResp, since the prefix must stand at the very start. Success means only
// that neither prefix matched; an empty reply passes too.
Result<> getErr(std::string_view trimmed) {
  if (trimmed.starts_with(kFailPrefix)) return fail(NscaNgErr(ServerError, trimmed.substr(kFailPrefix.size())));
  if (trimmed.starts_with(kBailPrefix)) return fail(NscaNgErr(ServerFatal, trimmed.substr(kBailPrefix.size())));
  return {};
}

// Trimming comes first, so a final line end vanishes instead of turning into a visible "\n". CR LF
// and a lone CR both become one line feed before replaceFunc, which would otherwise drop the CR.
std::string stripNsca(std::string_view raw) {
  std::string_view t = trimSpace(raw);
  std::string lf;
  lf.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '\r') {
      lf += t[i];
    } else {
      lf += '\n';
      if (i + 1 < t.size() && t[i + 1] == '\n') ++i;
    }
  }
  return replaceFunc(lf);
}

// The range is tested on the full 64-bit value before the cast, so -1 and 256 both give 3.
svcStatusState GetSvcStateCode(int64_t returnCode) {
  return returnCode >= 0 && returnCode <= 3 ? static_cast<svcStatusState>(returnCode) : 3;
}

hostStatusState GetHostStateCode(int64_t returnCode) {
  return returnCode == 0 || returnCode == 1 ? static_cast<hostStatusState>(returnCode) : 2;
}

namespace {

// Bytes of the unit of cleaned output at s[i]: a backslash with the ASCII
// letter after it, or one UTF-8 sequence. Cleaned output is valid UTF-8.
size_t unitWidth(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t w = 1;
  if (c == '\\' && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0x80)
    w = 2;
  else if (c >= 0xF0)
    w = 4;
  else if (c >= 0xE0)
    w = 3;
  else if (c >= 0xC0)
    w = 2;
  // A sequence cut short at the end of the view must not reach past it.
  return std::min(w, s.size() - i);
}

ResultLine fitLine(std::string head, std::string_view checkOutput, size_t maxLine) {
  std::string cleaned = stripNsca(checkOutput);
  // One byte is reserved for the line feed: a head of 40 with a limit of 100 leaves 59. The
  // comparison prevents unsigned wrap-around; the head itself is never shortened.
  size_t room = maxLine > head.size() + 1 ? maxLine - head.size() - 1 : 0;
  size_t keep = fitCleaned(cleaned, room);
  ResultLine r;
  // Counted in cleaned bytes, after escapes and replacements.
  r.dropped = cleaned.size() - keep;
  r.text = std::move(head);
  r.text.append(cleaned, 0, keep);
  r.text += '\n';
  return r;
}

}  // namespace

// Cuts only between units: the four bytes ab\n (backslash and letter) with a budget of 3 keep 2.
size_t fitCleaned(std::string_view cleaned, size_t budget) {
  if (cleaned.size() <= budget) return cleaned.size();
  size_t i = 0;
  while (i < cleaned.size()) {
    size_t w = unitWidth(cleaned, i);
    if (i + w > budget) break;
    i += w;
  }
  return i;
}

// Time 100, host h, service s, code 2 and output "ok" give "[100]
// PROCESS_SERVICE_CHECK_RESULT;h;s;2;ok" and a line feed.
ResultLine svcResultLine(int64_t unixTime, std::string_view hostId, std::string_view svc, svcStatusState code,
                         std::string_view checkOutput, size_t maxLine) {
  return fitLine(fmt::format("[{}] PROCESS_SERVICE_CHECK_RESULT;{};{};{};", unixTime, hostId, svc, unsigned(code)),
                 checkOutput, maxLine);
}

ResultLine hostResultLine(int64_t unixTime, std::string_view hostName, hostStatusState status,
                          std::string_view checkOutput, size_t maxLine) {
  return fitLine(fmt::format("[{}] PROCESS_HOST_CHECK_RESULT;{};{};", unixTime, hostName, unsigned(status)),
                 checkOutput, maxLine);
}

}  // namespace ostrell::nsca
