// Pages and palette: the three off-screen pages, the page copy, the Palette and its uploads.
#pragma once

#include <cstdint>

namespace retrace {

// A 320 × 200 picture, row-major, one palette index per pixel.
using Page = uint8_t*;
constexpr int PageWidth = 320;
constexpr int PageHeight = 200;
constexpr int PageBytes = 64000;

extern Page WorkPage;
extern Page BackdropPage;
extern Page PicturePage;

// 256 entries of (red, green, blue), 6-bit components.
extern uint8_t Palette[768];

void AllocatePages();
void ReleasePages();
void CopyPage(const uint8_t* source, Page destination);
void PresentPage(const uint8_t* source);

void BuildPalette();
void SetPaletteEntry(uint16_t index, uint16_t red, uint16_t green, uint16_t blue);
void SetPaletteScaled(int16_t level, const uint8_t* palette);
void SetPaletteRangeScaled(int16_t level, int16_t first, int16_t last, const uint8_t* palette);

}  // namespace retrace
