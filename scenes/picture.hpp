// Scene 2: the skull picture swaying over the backdrop beside a flickering lightning bolt.
#pragma once

#include <cstddef>
#include <cstdint>

namespace retrace {

// The ColoRIX picture stored in the program; its pixel block starts at offset 778.
extern const uint8_t EmbeddedPicture[];
extern const size_t EmbeddedPictureSize;
constexpr int PictureWidth = 64;
constexpr int PictureHeight = 99;
constexpr int PicturePixelOffset = 778;

extern int16_t SwayIndex;
extern int16_t BoltX;
extern int16_t BoltPrevX;

// The scene runs while the song position is below this.
constexpr uint16_t PictureSceneEnd = 8;

void LoadPicture();
// The subtract-half rule: half the picture pixel, rounded down, off the page byte, wrapping.
inline uint8_t SubtractHalf(uint8_t w, uint8_t p) { return static_cast<uint8_t>(w - (p >> 1)); }
void DrawSwayingPicture();
void DrawLightning();
void EnterPictureScene();
void DrawPictureFrame();
// WobbleIndex and SwayIndex move on; the end fade in position 7.
void AdvancePictureScene();

}  // namespace retrace
