#pragma once
// Random spread for the waits every agent of a fleet would otherwise share:
// after one server's outage, agents that back off by the same steps, or go
// back to the first server after the same minute, all reconnect in the same
// second. Seeded so a test can hold the spread.
//
// Each replay and each server list owns one. Loop thread only.

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>

namespace ostrell::deliver {

class Jitter {
 public:
  // No seed: one from the system's random source.
  explicit Jitter(std::optional<uint64_t> seed = std::nullopt);
  // Full jitter: uniform in [0, step].
  std::chrono::milliseconds full(std::chrono::milliseconds step);
  // Equal jitter: uniform in [step/2, step], so a wait is never longer than
  // its step nor shorter than half of it.
  std::chrono::milliseconds equal(std::chrono::milliseconds step);

 private:
  std::mt19937_64 rng_;
};

}  // namespace ostrell::deliver
