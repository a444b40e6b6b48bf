// What the monitor shows: the screen state turned into 8-bit RGB pixels.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/machine.hpp"
#include "platform/monitor/scaler.hpp"

namespace retrace {
// 256 glyphs of 16 rows for the text mode, bit 7 the leftmost pixel (built from the font asset).
extern const uint8_t TextModeFont[4096];
}  // namespace retrace

namespace retrace::platform {

// Mode 13h: 320 × 200 through the DAC. Mode 3: 640 × 400 from the 8 × 16 text-mode font.
// Pixels are 0xRRGGBB. Both fill a 4:3 screen.
void RenderScreen(const ScreenState& screen, bool cursorOn, std::vector<uint32_t>& pixels, int& width, int& height);

// What may look different between two mode 13h screens, found on their 8-bit pixels and DACs
// before any conversion: row by row, the spans of columns whose index changed or whose index
// lies in the range of DAC entries that changed; changes in one group of eight columns (0-7,
// 8-15, ...) and spans at most `mergeGap` columns apart are taken together. No spans: the same
// sight.
void ChangedSpans(const ScreenState& before, const ScreenState& now, int mergeGap, PictureScaler::Changes& out);

// RenderScreen for a mode 13h screen, only in the given spans of `pixels` (320 × 200).
void RenderSpans(const ScreenState& screen, const PictureScaler::Changes& changes, uint32_t* pixels);

inline uint8_t DacToRgb(uint8_t component) { return static_cast<uint8_t>((component & 0x3F) * 255 / 63); }

}  // namespace retrace::platform
