// Bitmap text at double height and the caption texts.
#pragma once

#include <array>
#include <cstdint>

namespace retrace {

// Slots 1..13 (slot s is CaptionTable[s - 1]), each a length-prefixed code page 437 string.
extern const std::array<std::array<uint8_t, 256>, 13> CaptionTable;
// 256 glyphs of 8 rows, bit 7 the leftmost pixel.
extern const uint8_t FontTable[2048];

void DrawText(int16_t x, int16_t y, uint16_t colour, uint8_t* page, const uint8_t* text);

}  // namespace retrace
