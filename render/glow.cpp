#include "render/glow.hpp"

#include "render/tables.hpp"

namespace retrace {

int16_t WobbleIndex = 1;

void GlowDot(int16_t x, int16_t y, uint8_t* page) {
  // The one-pixel margin keeps all five pixels of the plus on the page.
  if (x < 1 || x > 318 || y < 1 || y > 198) return;
  uint8_t* centre = page + y * 320 + x;
  centre[0] = static_cast<uint8_t>(centre[0] - 5);
  centre[1] = static_cast<uint8_t>(centre[1] - 5);
  centre[-1] = static_cast<uint8_t>(centre[-1] - 5);
  centre[-320] = static_cast<uint8_t>(centre[-320] - 5);
  centre[320] = static_cast<uint8_t>(centre[320] - 5);
}

void PlotPixel(int16_t x, int16_t y, uint16_t colour, uint8_t* page) {
  if (x < 0 || x > 319 || y < 0 || y > 199) return;
  page[y * 320 + x] = static_cast<uint8_t>(colour);
}

int16_t LineSign(int16_t difference) {
  const double d = difference;
  if (d > 0.0) return 1;
  if (d < 0.0) return -1;
  return 0;
}

namespace {

// Steps from (x1, y1) to (x2, y2) with an integer error term, calling dot(x, y) for each of
// the max(|dx|, |dy|) + 1 points.
template <typename Dot>
void StepLine(int16_t x1, int16_t y1, int16_t x2, int16_t y2, Dot dot) {
  const int16_t dx = static_cast<int16_t>(x2 - x1);
  const int16_t dy = static_cast<int16_t>(y2 - y1);
  const int16_t diagonalX = LineSign(dx), diagonalY = LineSign(dy);
  const int16_t adx = static_cast<int16_t>(dx < 0 ? -dx : dx);
  const int16_t ady = static_cast<int16_t>(dy < 0 ? -dy : dy);
  int16_t straightX, straightY, longAxis, shortAxis;
  if (adx > ady) {
    straightX = diagonalX;
    straightY = 0;
    longAxis = adx;
    shortAxis = ady;
  } else {
    straightX = 0;
    straightY = diagonalY;
    longAxis = ady;
    shortAxis = adx;
  }
  int16_t error = static_cast<int16_t>(longAxis >> 1);
  int16_t x = x1, y = y1;
  for (int k = 0; k <= longAxis; ++k) {
    dot(x, y);
    error = static_cast<int16_t>(error + shortAxis);
    if (error < longAxis) {
      x = static_cast<int16_t>(x + straightX);
      y = static_cast<int16_t>(y + straightY);
    } else {
      error = static_cast<int16_t>(error - longAxis);
      x = static_cast<int16_t>(x + diagonalX);
      y = static_cast<int16_t>(y + diagonalY);
    }
  }
}

}  // namespace

void GlowLine(int16_t x1, int16_t y1, int16_t x2, int16_t y2, uint8_t* page) {
  StepLine(x1, y1, x2, y2, [page](int16_t x, int16_t y) { GlowDot(x, y, page); });
}

void WobbleLine(int16_t x1, int16_t y1, int16_t x2, int16_t y2, int16_t start, uint8_t* page) {
  WobbleIndex = start;
  StepLine(x1, y1, x2, y2, [page](int16_t x, int16_t y) {
    const int16_t w = WobbleTable[WobbleIndex];
    GlowDot(static_cast<int16_t>(x + w), static_cast<int16_t>(y + w), page);
    WobbleIndex = WobbleIndex >= 400 ? 1 : static_cast<int16_t>(WobbleIndex + 1);
  });
}

}  // namespace retrace
