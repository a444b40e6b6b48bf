// What the monitor shows: the screen state turned into 8-bit RGB pixels.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/backend.hpp"

namespace retrace::platform {

// Mode 13h: 320 × 200 through the DAC. Mode 3: 640 × 400 from the 8 × 16 text-mode font.
// Pixels are 0xRRGGBB. Both fill a 4:3 screen.
void RenderScreen(const ScreenState& screen, bool cursorOn, std::vector<uint32_t>& pixels, int& width, int& height);

inline uint8_t DacToRgb(uint8_t component) { return static_cast<uint8_t>((component & 0x3F) * 255 / 63); }

}  // namespace retrace::platform
