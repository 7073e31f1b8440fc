#include "schedule/splay.h"

#include <cstdint>

namespace ostrell::exec {

namespace {

// FNV-1a: fixed by its definition, so the offsets do not change with the
// standard library (std::hash may differ between builds).
uint64_t fnv1a(uint64_t h, std::string_view s) {
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// FNV-1a's low bits follow the last bytes closely; names that differ only in
// a trailing digit would land in clusters. A final mix spreads every bit.
uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

std::chrono::nanoseconds splayOffset(std::string_view hostId, std::string_view checkName,
                                     std::chrono::nanoseconds delay) {
  if (delay.count() <= 0) return std::chrono::nanoseconds(0);
  uint64_t h = fnv1a(0xcbf29ce484222325ULL, hostId);
  // A separator keeps ("ab", "c") and ("a", "bc") apart.
  h = fnv1a(h, std::string_view("\0", 1));
  h = mix(fnv1a(h, checkName));
  return std::chrono::nanoseconds(static_cast<int64_t>(h % static_cast<uint64_t>(delay.count())));
}

}  // namespace ostrell::exec
