// g++ has no inline 8-bit counters; it calls __sanitizer_cov_trace_pc at
// every basic block. This hook folds the caller's address into a counter
// table that libFuzzer reads as its coverage.

#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* begin, uint8_t* end);

namespace {
alignas(64) uint8_t counters[1 << 16];
}

extern "C" __attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  counters[(pc ^ (pc >> 16)) & 0xffff]++;
}

__attribute__((constructor)) static void registerCounters() {
  __sanitizer_cov_8bit_counters_init(counters, counters + sizeof counters);
}

// g++ also reports floating-point comparisons, which libFuzzer ignores.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
