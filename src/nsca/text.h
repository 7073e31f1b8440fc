#pragma once
// The protocol texts, the status numbers, the result lines and the reading of
// a server's reply: pure functions over shared read-only tables, safe from any
// thread, with no network and no logger.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/nsca_defaults.h"

namespace ostrell::nsca {

inline constexpr std::string_view kMoinPrefix = "MOIN 1";
inline constexpr std::string_view kPushPrefix = "PUSH ";
inline constexpr std::string_view kQuitMsg = "QUIT";
inline constexpr std::string_view kOkMsg = "OKAY";
inline constexpr std::string_view kFailPrefix = "FAIL ";
inline constexpr std::string_view kBailPrefix = "BAIL ";

// Trailing NULs off, then Unicode white space off both ends.
std::string_view trimResp(std::string_view resp);
// An NscaNgErr for a trimmed reply that begins with "FAIL " or "BAIL ";
// success for any other reply.
Result<> getErr(std::string_view trimmed);

// Unicode white space trimmed from both ends of UTF-8 text.
std::string_view trimSpace(std::string_view s);

// A server's rejection: Error with tag "nsca" and code ServerError (FAIL) or
// ServerFatal (BAIL); a FAIL for a result itself (its push line or its line)
// is Refused: the result is at fault, and sending it again cannot help.
enum errType : uint8_t { ServerError = 0, ServerFatal = 1, Refused = 2 };
inline constexpr std::string_view kNscaTag = "nsca";
using svcStatusState = uint8_t;   // 0 OK, 1 warning, 2 critical, 3 unknown
using hostStatusState = uint8_t;  // 0 up, 1 down, 2 unreachable
svcStatusState GetSvcStateCode(int64_t returnCode);
hostStatusState GetHostStateCode(int64_t returnCode);

// Cleans check output for the wire.
std::string stripNsca(std::string_view raw);

// A result line cut to fit the server. `dropped` counts the bytes of cleaned
// output left out, 0 when the whole output fits.
struct ResultLine {
  std::string text;
  size_t dropped = 0;
};

// The longest start of cleaned output that fits `budget` bytes and ends on a
// character boundary: never inside a UTF-8 sequence, never between the
// backslash of an escape and its letter.
size_t fitCleaned(std::string_view cleaned, size_t budget);

// The result lines, "[<unix seconds>] PROCESS_..._CHECK_RESULT;...\n", with
// the output cut so that the whole line, its line feed included, takes at
// most `maxLine` bytes. Only the output is cleaned; the names go in as given. The state and the start of the
// output are kept; a line whose names alone are too long keeps no output.
ResultLine svcResultLine(int64_t unixTime, std::string_view hostId, std::string_view svc, svcStatusState code,
                         std::string_view checkOutput, size_t maxLine);
ResultLine hostResultLine(int64_t unixTime, std::string_view hostName, hostStatusState status,
                          std::string_view checkOutput, size_t maxLine);

// A server's rejection: the text after "FAIL " or "BAIL ", nothing else.
Error NscaNgErr(errType kind, std::string_view msg);

}  // namespace ostrell::nsca
