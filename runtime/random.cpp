// The one pseudo-random generator: xoshiro128** seeded from the time of day.
#include "runtime/random.hpp"

#include "platform/pc.hpp"

namespace retrace {
namespace {

// xoshiro128** state; seeded through splitmix32 so that any seed gives a good start.
uint32_t state[4] = {1, 2, 3, 4};

uint32_t Rotl(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

uint32_t Next() {
  const uint32_t result = Rotl(state[1] * 5, 7) * 9;
  const uint32_t t = state[1] << 9;
  state[2] ^= state[0];
  state[3] ^= state[1];
  state[1] ^= state[2];
  state[0] ^= state[3];
  state[2] ^= t;
  state[3] = Rotl(state[3], 11);
  return result;
}

}  // namespace

void SeedRandom(uint32_t seed) {
  for (uint32_t& s : state) {
    seed += 0x9E3779B9u;
    uint32_t z = seed;
    z = (z ^ (z >> 16)) * 0x85EBCA6Bu;
    z = (z ^ (z >> 13)) * 0xC2B2AE35u;
    s = z ^ (z >> 16);
  }
}

void Randomize() {
  const TimeOfDay t = GetTimeOfDay();
  SeedRandom(((static_cast<uint32_t>(t.Hours) * 60 + t.Minutes) * 60 + t.Seconds) * 100 + t.Hundredths);
}

int16_t RandomBelow(int16_t n) {
  if (n <= 1) return 0;
  // Rejection keeps every value equally likely.
  const uint32_t range = static_cast<uint32_t>(n);
  const uint32_t limit = UINT32_MAX - UINT32_MAX % range;
  uint32_t x;
  do x = Next();
  while (x >= limit);
  return static_cast<int16_t>(x % range);
}

}  // namespace retrace
