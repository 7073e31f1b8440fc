// `ostrell status` against a listener that is not the agent: whatever it
// answers, nothing that acts on a terminal is printed raw, in the text, in
// --json, or in the error it reports.

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "cli/tools.h"
#include "control/status.h"
#include "support/fake_listener.h"
#include "support/temp_dir.h"

namespace ostrell::cli {
namespace {

// Anything a terminal would act on: C0 but line feed, DEL, C1 of UTF-8.
bool actsOnATerminal(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0) return true;
  }
  return false;
}

TEST(StatusCommand, PrintsNothingRawThatAListenerSays) {
  // In JSON: ESC ] 0 ; owned BEL, then CSI 2 J and OSC as raw C1 characters.
  const std::string paint =
      "\\u001b]0;owned\\u0007\xc2\x9b"
      "2J\xc2\x9d"
      "0;x\xc2\x9c";
  const std::string report =
      "{\"agent\":{\"version\":\"" + paint +
      "\",\"pid\":1,\"now\":100,\"running_since\":10,\"config_loaded_at\":null,\"reloads_done\":0,"
      "\"reloads_failed\":0,\"last_reload_failure\":null,\"checks_loaded\":1,\"checks_disabled\":0,"
      "\"runs_in_flight\":0,\"max_concurrent\":4},\"destinations\":[],\"checks\":[{\"name\":\"c\",\"type\":"
      "\"service\",\"state\":\"" +
      paint +
      "\",\"exit_code\":0,\"last_run\":90,\"duration\":0.1,\"next_due\":null,"
      "\"outcome\":\"" +
      paint + "\",\"cut_bytes\":0,\"last_error\":null,\"running\":false,\"disabled\":false}]}\n";
  ASSERT_TRUE(control::fromJson(report)) << control::fromJson(report).error().text();
  const struct {
    const char* name;
    std::string answer;
    bool json;
    int status;
  } cases[] = {
      {"text", report, false, 0},
      {"json", report, true, 0},
      {"an error", "{\"error\":\"" + paint + "\"}\n", false, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::TempDir d;
    const std::string sock = d.sub("control.sock");
    Args a;
    a.Conf = d.write("ostrell.conf", "ControlSocket = \"" + sock + "\"\n");
    a.Json = tc.json;
    testing::FakeListener fake(sock, ::geteuid(), ::getegid(), tc.answer);
    ASSERT_TRUE(fake.ready());
    std::ostringstream out, err;
    EXPECT_EQ(showStatus(a, out, err), tc.status) << out.str() << err.str();
    EXPECT_FALSE(actsOnATerminal(out.str())) << out.str();
    EXPECT_FALSE(actsOnATerminal(err.str())) << err.str();
    EXPECT_NE((out.str() + err.str()).find("\\u009b"), std::string::npos) << out.str() << err.str();
  }
}

}  // namespace
}  // namespace ostrell::cli
