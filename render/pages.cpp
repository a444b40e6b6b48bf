// Pages and palette.
#include "render/pages.hpp"

#include <cstring>

#include "runtime/heap.hpp"
#include "platform/pc.hpp"

namespace retrace {

Page WorkPage = nullptr;
Page BackdropPage = nullptr;
Page PicturePage = nullptr;
uint8_t Palette[768] = {};

// Call once before a page is used, and again only after ReleasePages: a second call would
// overwrite the pointers and lose the blocks. There is no null check because GetMem raises run
// error 203 when it gets no memory.
void AllocatePages() {
  Page* pages[3] = {&WorkPage, &BackdropPage, &PicturePage};
  for (Page* page : pages) {
    *page = static_cast<Page>(GetMem(PageBytes));
    std::memset(*page, 0, PageBytes);
  }
}

void ReleasePages() {
  Page* pages[3] = {&WorkPage, &BackdropPage, &PicturePage};
  for (Page* page : pages) {
    // FreeMem is told the size as well, so it must stay the PageBytes that AllocatePages asked
    // for.
    FreeMem(*page, PageBytes);
    *page = nullptr;
  }
}

void CopyPage(const uint8_t* source, Page destination) {
  // A page copied onto itself stays as it is.
  std::memmove(destination, source, PageBytes);
}

void PresentPage(const uint8_t* source) { CopyToScreen(source); }

// Fills a green ramp that brightens as the index falls: entry 255 is black (i = 0) and entry 192
// is (31, 63, 31) (i = 63). GlowDot relies on this direction when it subtracts 5: a background
// pixel of 255 becomes 250, which is (2, 5, 2).
void BuildPalette() {
  for (int i = 0; i <= 63; ++i) {
    uint8_t* entry = &Palette[3 * (255 - i)];
    entry[0] = static_cast<uint8_t>(i / 2);
    entry[1] = static_cast<uint8_t>(i);
    entry[2] = static_cast<uint8_t>(i / 2);
  }
  // Entry 1 lies outside the ramp and is set to full white.
  Palette[3] = Palette[4] = Palette[5] = 63;
}

void SetPaletteEntry(uint16_t index, uint16_t red, uint16_t green, uint16_t blue) {
  // The VGA palette takes the index first, then red, green and blue through one data port, so the
  // order of these four writes matters.
  PortOut(0x3C8, static_cast<uint8_t>(index));
  PortOut(0x3C9, static_cast<uint8_t>(red));
  PortOut(0x3C9, static_cast<uint8_t>(green));
  PortOut(0x3C9, static_cast<uint8_t>(blue));
}

namespace {

uint8_t Scaled(uint8_t component, int16_t level) {
  // Dividing by 64 while levels stop at 63 keeps even the top level just below the source: 63 * 63
  // / 64 = 62.
  return static_cast<uint8_t>(static_cast<uint16_t>(component * static_cast<uint16_t>(level)) / 64);
}

}  // namespace

void SetPaletteScaled(int16_t level, const uint8_t* palette) {
  // A level out of range gives black, not the nearest valid level.
  if (level < 0 || level > 63) level = 0;
  uint8_t scratch[768];
  for (int k = 0; k < 768; ++k) scratch[k] = Scaled(palette[k], level);
  for (int e = 0; e < 256; ++e) SetPaletteEntry(static_cast<uint16_t>(e), scratch[3 * e], scratch[3 * e + 1], scratch[3 * e + 2]);
}

void SetPaletteRangeScaled(int16_t level, int16_t first, int16_t last, const uint8_t* palette) {
  if (level < 0 || level > 63) level = 0;
  uint8_t scratch[768] = {};
  // Both ends are inclusive. As unsigned values, a negative first becomes large and the call does
  // nothing, while a negative last is cut to 255: 10 to -1 uploads entries 10 to 255.
  const uint16_t from = static_cast<uint16_t>(first), to = static_cast<uint16_t>(last);
  // The colour table has 256 entries: a range reaching past them stops at the last one
  // instead of running off the scratch copy.
  const uint16_t end = to > 255 ? 255 : to;
  if (from > end) return;
  for (uint16_t k = static_cast<uint16_t>(3 * from); k <= static_cast<uint16_t>(3 * end + 2); ++k)
    scratch[k] = Scaled(palette[k], level);
  for (uint16_t e = from; e <= end; ++e) SetPaletteEntry(e, scratch[3 * e], scratch[3 * e + 1], scratch[3 * e + 2]);
}

}  // namespace retrace
