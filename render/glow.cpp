#include "render/glow.hpp"

#include "render/tables.hpp"

namespace retrace {

int16_t WobbleIndex = 1;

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
  // The running index stays in a local while the dots are drawn and is stored once at the end.
  int16_t index = start;
  StepLine(x1, y1, x2, y2, [page, &index](int16_t x, int16_t y) {
    const int16_t w = WobbleTable[index];
    GlowDot(static_cast<int16_t>(x + w), static_cast<int16_t>(y + w), page);
    index = index >= 400 ? 1 : static_cast<int16_t>(index + 1);
  });
  WobbleIndex = index;
}

}  // namespace retrace
