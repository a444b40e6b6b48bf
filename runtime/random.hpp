// The one pseudo-random generator of the run, seeded once from the time of day.
#pragma once

#include <cstdint>

namespace retrace {

void Randomize();
void SeedRandom(uint32_t seed);
// A uniformly distributed integer 0 .. n - 1 (n ≥ 1).
int16_t RandomBelow(int16_t n);

}  // namespace retrace
