// Scene 4: the skull stretched about row 99 by a row map, its rows shifted along a sine wave.
#include "scenes/stretched_picture.hpp"

#include <cmath>
#include <cstring>

#include "music/sound.hpp"
#include "render/glow.hpp"
#include "render/pages.hpp"
#include "render/tables.hpp"
#include "scenes/picture.hpp"
#include "scenes/scene.hpp"

namespace retrace {

int16_t RowCount = 98;
uint8_t RowMap[160] = {};
int16_t RowSwayIndex = 1;

double RoundReal48(double value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  const uint64_t exponentField = (bits >> 52) & 0x7FF;
  if (exponentField != 0 && exponentField != 0x7FF) {
    // A normal number: of its 53-bit significand the low 13 bits go. Adding half of what goes
    // to the magnitude rounds halves away from zero; a carry out of the significand moves
    // into the exponent, as the next binade's significand 1.0 (and past the largest, to
    // infinity).
    constexpr uint64_t Dropped = (uint64_t{1} << 13) - 1;
    const uint64_t sign = bits & (uint64_t{1} << 63);
    const uint64_t magnitude = ((bits & ~sign) + (uint64_t{1} << 12)) & ~Dropped;
    bits = sign | magnitude;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  if (value == 0.0 || !std::isfinite(value)) return value;
  // Below the normal range.
  int exponent = 0;
  const double fraction = std::frexp(value, &exponent);  // 0.5 ≤ |fraction| < 1
  // std::round takes halves away from zero; the scaling by powers of two is exact.
  return std::ldexp(std::round(std::ldexp(fraction, 40)), exponent - 40);
}

double Real48Quotient(int16_t n) {
  if (n <= 0) return RoundReal48(98.0 / n);
  // 98 / n with a 40-bit significand, rounded half away from zero, worked out in integers so
  // that no earlier rounding creeps in: significand q = 98 · 2^(40 - e) / n in [2^39, 2^40).
  const uint64_t d = static_cast<uint64_t>(n);
  int exponent = 0;
  std::frexp(98.0 / static_cast<double>(n), &exponent);
  uint64_t q = 0, r = 0;
  auto divide = [&] {
    const uint64_t numerator = uint64_t{98} << (40 - exponent);  // fits: n is a 16-bit count
    q = numerator / d;
    r = numerator % d;
  };
  divide();
  if (q >= (uint64_t{1} << 40)) ++exponent, divide();
  if (q < (uint64_t{1} << 39)) --exponent, divide();
  if (2 * r >= d) ++q;
  return std::ldexp(static_cast<double>(q), exponent - 40);
}

void BuildRowMap() {
  RowCount = static_cast<int16_t>(2 * WobbleTable[WobbleIndex] + 98);
  const double step = Real48Quotient(RowCount);
  double accumulator = 0.0;
  for (int16_t r = 0; r <= RowCount; ++r) {
    RowMap[r] = static_cast<uint8_t>(std::nearbyint(accumulator));  // ties to even
    // The sum of two 40-bit values this close in size is exact in double before the rounding.
    accumulator = RoundReal48(accumulator + step);
  }
}

void DrawStretchedPicture() {
  const int16_t top = static_cast<int16_t>(50 - WobbleTable[WobbleIndex]);
  RowSwayIndex = WobbleIndex;
  for (int16_t r = 0; r <= RowCount; ++r) {
    uint8_t* out = WorkPage + (top + r) * PageWidth + 50 + WobbleTable[RowSwayIndex];
    const uint8_t* in = PicturePage + RowMap[r] * PictureWidth;
    for (int c = 0; c < PictureWidth; ++c) out[c] = SubtractHalf(out[c], in[c]);
    RowSwayIndex = RowSwayIndex >= 399 ? 1 : static_cast<int16_t>(RowSwayIndex + 1);
  }
}

void EnterStretchedPictureScene() {
  LoadPicture();
  CaptionStep = 1;
  WobbleIndex = 1;
  FadeLevel = 63;
}

void DrawStretchedPictureFrame() {
  CopyPage(BackdropPage, WorkPage);
  BuildRowMap();
  DrawStretchedPicture();
  DrawCaption(static_cast<int16_t>(CaptionStep + 9), 160, static_cast<int16_t>(50 + 25 * CaptionStep));
}

void AdvanceStretchedPictureScene() {
  WobbleIndex = WobbleIndex >= 399 ? 1 : static_cast<int16_t>(WobbleIndex + 2);
  // The show fades out as scene 2 does, over the last rows of its last position.
  if (SongRow() > 50 && SongPosition() == 15) {
    FadeLevel = static_cast<int16_t>(FadeLevel - 1);
    SetPaletteScaled(FadeLevel, Palette);
  }
}

}  // namespace retrace
