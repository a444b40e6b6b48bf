// Glow dots and lines: dots lower palette indices (brighter on the green ramp) and accumulate.
#pragma once

#include <cstdint>

#include "render/pages.hpp"

namespace retrace {

// The running WobbleTable index shared by WobbleLine and scenes 2 and 4.
extern int16_t WobbleIndex;

inline void GlowDot(int16_t x, int16_t y, uint8_t* page) {
  // The one-pixel margin keeps all five pixels of the plus on the page.
  if (x < 1 || x > PageWidth - 2 || y < 1 || y > PageHeight - 2) return;
  uint8_t* centre = page + y * PageWidth + x;
  centre[0] = static_cast<uint8_t>(centre[0] - 5);
  centre[1] = static_cast<uint8_t>(centre[1] - 5);
  centre[-1] = static_cast<uint8_t>(centre[-1] - 5);
  centre[-PageWidth] = static_cast<uint8_t>(centre[-PageWidth] - 5);
  centre[PageWidth] = static_cast<uint8_t>(centre[PageWidth] - 5);
}
inline void PlotPixel(int16_t x, int16_t y, uint16_t colour, uint8_t* page) {
  if (x < 0 || x > PageWidth - 1 || y < 0 || y > PageHeight - 1) return;
  page[y * PageWidth + x] = static_cast<uint8_t>(colour);
}
int16_t LineSign(int16_t difference);
void GlowLine(int16_t x1, int16_t y1, int16_t x2, int16_t y2, uint8_t* page);
void WobbleLine(int16_t x1, int16_t y1, int16_t x2, int16_t y2, int16_t start, uint8_t* page);

}  // namespace retrace
