// Scene 4: the skull stretched and squeezed about row 99, its rows shifted along a sine wave.
#pragma once

#include <cstdint>

namespace retrace {

extern int16_t RowCount;
extern uint8_t RowMap[160];
extern int16_t RowSwayIndex;

// A 48-bit real (8-bit exponent, 40-bit significand): rounds to that precision, halves away
// from zero.
double RoundReal48(double value);
// 98 / n rounded to the 48-bit real, exactly.
double Real48Quotient(int16_t n);

void BuildRowMap();
void DrawStretchedPicture();

}  // namespace retrace
