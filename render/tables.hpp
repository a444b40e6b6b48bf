// Lookup tables built once at start-up: the wobble offsets and the sine and cosine of whole degrees.
#pragma once

#include <cstdint>

namespace retrace {

// Indexed 1..400 (entry 0 is never used).
extern int16_t WobbleTable[401];
// Indexed by whole degrees 0..360.
extern float SineTable[361];
extern float CosineTable[361];

void BuildSineTables();
void BuildWobbleTable();

}  // namespace retrace
