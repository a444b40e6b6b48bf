// Scene 2: the skull sways over the backdrop, half subtracted, beside a lightning bolt that
// flickers every frame; the palette fades out over the last rows of position 7.
#include "scenes/picture.hpp"

#include <cstring>

#include "music/sound.hpp"
#include "render/glow.hpp"
#include "render/pages.hpp"
#include "render/tables.hpp"
#include "runtime/random.hpp"
#include "scenes/scene.hpp"

namespace retrace {

// Each frame is rebuilt in WorkPage: the backdrop first, then the picture subtracted from it, the
// caption and the bolt. Entry fills PicturePage and resets the two table indices, which the
// drawing only reads and the advance step moves. WobbleIndex also serves scene 4, so no scene can
// rely on the value it finds.
int16_t SwayIndex = 100;
int16_t BoltX = 0;
int16_t BoltPrevX = 0;

void LoadPicture() {
  std::memcpy(PicturePage, EmbeddedPicture + PicturePixelOffset, PictureWidth * PictureHeight);
}

void DrawSwayingPicture() {
  // Nothing clips the block, so both table offsets must keep it on the page.
  const int16_t dy = WobbleTable[WobbleIndex];
  const int16_t dx = WobbleTable[SwayIndex];
  for (int r = 0; r < PictureHeight; ++r) {
    uint8_t* out = WorkPage + (r + 50 + dy) * PageWidth + 130 + dx;
    const uint8_t* in = PicturePage + r * PictureWidth;
    for (int c = 0; c < PictureWidth; ++c) out[c] = SubtractHalf(out[c], in[c]);
  }
}

void DrawLightning() {
  int16_t y = 10;
  BoltX = static_cast<int16_t>(RandomBelow(30) + 260);
  // Equal ends make the first segment vertical; later ones start where the previous one ended.
  BoltPrevX = BoltX;
  while (y < PageHeight) {
    GlowLine(BoltPrevX, static_cast<int16_t>(y - 10), BoltX, y, WorkPage);
    BoltPrevX = BoltX;
    BoltX = static_cast<int16_t>(RandomBelow(40) + 260);
    y = static_cast<int16_t>(y + 10);
  }
}

void EnterPictureScene() {
  LoadPicture();
  SetPaletteScaled(63, Palette);
  CaptionStep = 1;
  // Scene 1 ends at position 4, so arriving there does not count as a change.
  LastPosition = 4;
  WobbleIndex = 1;
  SwayIndex = 100;
  FadeLevel = 63;
}

void DrawPictureFrame() {
  CopyPage(BackdropPage, WorkPage);
  DrawSwayingPicture();
  DrawCaption(static_cast<int16_t>(CaptionStep + 3), 50, static_cast<int16_t>(60 + 20 * CaptionStep));
  DrawLightning();
}

void AdvancePictureScene() {
  WobbleIndex = WobbleIndex >= 400 ? 1 : static_cast<int16_t>(WobbleIndex + 1);
  // From 100, steps of 3 reach 397 exactly, then wrap to 1.
  SwayIndex = SwayIndex >= 397 ? 1 : static_cast<int16_t>(SwayIndex + 3);
  if (SongRow() > 50 && SongPosition() == 7) {
    FadeLevel = static_cast<int16_t>(FadeLevel - 1);
    SetPaletteScaled(FadeLevel, Palette);
  }
}

}  // namespace retrace
