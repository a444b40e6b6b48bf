// Glow dots and lines: dots lower palette indices (brighter on the green ramp) and accumulate.
#pragma once

#include <cstdint>

namespace retrace {

// The running WobbleTable index shared by WobbleLine and scenes 2 and 4.
extern int16_t WobbleIndex;

void GlowDot(int16_t x, int16_t y, uint8_t* page);
void PlotPixel(int16_t x, int16_t y, uint16_t colour, uint8_t* page);
int16_t LineSign(int16_t difference);
void GlowLine(int16_t x1, int16_t y1, int16_t x2, int16_t y2, uint8_t* page);
void WobbleLine(int16_t x1, int16_t y1, int16_t x2, int16_t y2, int16_t start, uint8_t* page);

}  // namespace retrace
