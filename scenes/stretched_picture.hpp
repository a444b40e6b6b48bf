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

// The scene runs while the song position is below this.
constexpr uint16_t StretchedPictureSceneEnd = 16;

void BuildRowMap();
void DrawStretchedPicture();
void EnterStretchedPictureScene();
void DrawStretchedPictureFrame();
// WobbleIndex moves on; the show's end fade in position 15.
void AdvanceStretchedPictureScene();

}  // namespace retrace
