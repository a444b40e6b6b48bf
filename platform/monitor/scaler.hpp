// How a screen is fitted to an output: a 4:3 picture, letterboxed, with crisp pixels (an
// integer nearest-neighbour enlargement, then a smooth fit). The window and the captures both
// scale with the filter below, on the CPU; it does what a GPU's linear filter does.
#pragma once

#include <cstddef>
#include <cstdint>

namespace retrace::platform {

struct PictureLayout {
  int x = 0, y = 0;           // the picture's rectangle inside the output
  int width = 0, height = 0;
  int factor = 1;             // integer pre-scale of the source, 1 to 8
};

// The largest 4:3 rectangle centred in `outputWidth` × `outputHeight`, and the integer
// enlargement of a screen `sourceHeight` pixels high that reaches at least the rectangle's
// height (for the 8:5 screens of both modes the height is what decides).
PictureLayout LayoutPicture(int outputWidth, int outputHeight, int sourceHeight);

// Draws `source` (0xRRGGBB pixels, row by row) into `out` (RGB, 3 bytes a pixel, row by row,
// `outputWidth` × `outputHeight`): enlarged `layout.factor` times by repeating pixels, then
// filtered bilinearly into the layout's rectangle (texel centres at +0.5, edges clamped,
// 8-bit sub-texel weights). Everything outside the rectangle is black. The rectangle is
// clipped to the output.
void ScalePicture(const uint32_t* source, int sourceWidth, int sourceHeight, const PictureLayout& layout,
                  uint8_t* out, int outputWidth, int outputHeight);

// The same into 32-bit pixels 0x00RRGGBB (in memory: blue, green, red, 0) with rows
// `pitchBytes` apart, as window surfaces hold them.
void ScalePictureXrgb(const uint32_t* source, int sourceWidth, int sourceHeight, const PictureLayout& layout,
                      uint32_t* out, int outputWidth, int outputHeight, size_t pitchBytes);

}  // namespace retrace::platform
