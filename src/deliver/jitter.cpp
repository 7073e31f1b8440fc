/*
 * Draws random waits from one generator, so a fixed seed repeats them only for the same calls in
 * the same order.
 */
#include "deliver/jitter.h"

namespace ostrell::deliver {

namespace {

uint64_t seedOf(std::optional<uint64_t> seed) {
  if (seed) return *seed;
  std::random_device rd;
  return (uint64_t{rd()} << 32) ^ rd();
}

}  // namespace

Jitter::Jitter(std::optional<uint64_t> seed) : rng_(seedOf(seed)) {}

std::chrono::milliseconds Jitter::full(std::chrono::milliseconds step) {
  if (step.count() <= 0) return step;
  std::uniform_int_distribution<int64_t> d(0, step.count());
  return std::chrono::milliseconds(d(rng_));
}

std::chrono::milliseconds Jitter::equal(std::chrono::milliseconds step) {
  if (step.count() <= 0) return step;
  // Integer division rounds the lower bound down: a 5 ms step draws from 2 to 5 ms.
  std::uniform_int_distribution<int64_t> d(step.count() / 2, step.count());
  return std::chrono::milliseconds(d(rng_));
}

}  // namespace ostrell::deliver
