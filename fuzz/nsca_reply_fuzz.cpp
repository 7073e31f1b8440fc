// Fuzzes the reading of a server's reply: trimming and classification must
// never crash, and their results must keep their invariants.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nsca/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrell::nsca;
  // One read fills at most the 1024-byte reply buffer.
  std::string_view raw(reinterpret_cast<const char*>(data), size < 1024 ? size : 1024);
  std::string_view t = trimResp(raw);
  if (t.size() > raw.size()) std::abort();
  if (trimSpace(t) != t) std::abort();  // no blank left at either end
  if (auto accepted = getErr(t); !accepted) {
    if (!(t.starts_with(kFailPrefix) || t.starts_with(kBailPrefix))) std::abort();
    if (accepted.error().msg.size() != t.size() - 5) std::abort();
  }
  return 0;
}
