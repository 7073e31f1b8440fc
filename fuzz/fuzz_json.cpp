/*
 * Feeds each libFuzzer input to the shared check harness as JSON.
 */
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return ostrell::fuzz::fuzzOne(ostrell::config::Format::JSON, data, size);
}
