#include "scenes/picture.hpp"

#include <cstring>

#include "app/random.hpp"
#include "render/glow.hpp"
#include "render/pages.hpp"
#include "render/tables.hpp"

namespace retrace {

int16_t SwayIndex = 100;
int16_t BoltX = 0;
int16_t BoltPrevX = 0;

void LoadPicture() {
  std::memcpy(PicturePage, EmbeddedPicture + PicturePixelOffset, PictureWidth * PictureHeight);
}

void DrawSwayingPicture() {
  const int16_t dy = WobbleTable[WobbleIndex];
  const int16_t dx = WobbleTable[SwayIndex];
  for (int r = 0; r < PictureHeight; ++r) {
    uint8_t* out = WorkPage + (r + 50 + dy) * 320 + 130 + dx;
    const uint8_t* in = PicturePage + r * PictureWidth;
    for (int c = 0; c < PictureWidth; ++c) out[c] = SubtractHalf(out[c], in[c]);
  }
}

void DrawLightning() {
  int16_t y = 10;
  BoltX = static_cast<int16_t>(RandomBelow(30) + 260);
  BoltPrevX = BoltX;
  while (y < 200) {
    GlowLine(BoltPrevX, static_cast<int16_t>(y - 10), BoltX, y, WorkPage);
    BoltPrevX = BoltX;
    BoltX = static_cast<int16_t>(RandomBelow(40) + 260);
    y = static_cast<int16_t>(y + 10);
  }
}

}  // namespace retrace
