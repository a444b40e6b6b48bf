// What the monitor shows: the screen state turned into 8-bit RGB pixels.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/machine.hpp"

namespace retrace {
// 256 glyphs of 16 rows for the text mode, bit 7 the leftmost pixel (built from the font asset).
extern const uint8_t TextModeFont[4096];
}  // namespace retrace

namespace retrace::platform {

// Mode 13h: 320 × 200 through the DAC. Mode 3: 640 × 400 from the 8 × 16 text-mode font.
// Pixels are 0xRRGGBB. Both fill a 4:3 screen.
void RenderScreen(const ScreenState& screen, bool cursorOn, std::vector<uint32_t>& pixels, int& width, int& height);

inline uint8_t DacToRgb(uint8_t component) { return static_cast<uint8_t>((component & 0x3F) * 255 / 63); }

}  // namespace retrace::platform
