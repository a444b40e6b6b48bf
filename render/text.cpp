/*
 * Draws length-prefixed strings into a page, with 8 × 8 glyphs stretched to 8 × 16, and holds the
 * captions in that same form. Caption turns each literal into a slot that DrawText can take as it
 * stands. DrawText finds each byte's glyph in FontTable and writes only the set pixels, so the
 * page shows through around the letters.
 */
#include "render/text.hpp"

#include <array>
#include <cstring>
#include <string_view>

#include "render/glow.hpp"

namespace retrace {
namespace {

using Slot = std::array<uint8_t, 256>;

// The length goes in byte 0 and the characters follow: "wookiet" gives 7, then its letters in
// bytes 1 to 7, then zeros.
constexpr Slot Caption(std::string_view text) {
  Slot slot{};
  slot[0] = static_cast<uint8_t>(text.size());
  for (size_t i = 0; i < text.size(); ++i) slot[i + 1] = static_cast<uint8_t>(text[i]);
  return slot;
}

// ä is 84h in code page 437.
}  // namespace

// A \x escape takes in every hex digit after it, so a letter from a to f right after \x84 would
// need the literal split in two.
const std::array<Slot, 13> CaptionTable = {
    Caption("wookiet"),
    Caption("         kuoro!"),
    Caption("                 \"pure kro\""),
    Caption("kro on kovaa"),
    Caption("kro on tappava"),
    Caption("kro on haudasta"),
    Caption("kro onkin ankka"),
    Caption("kroankka on aivokuollut"),
    Caption("vesinokkael\x84in on sit\x84 viisaampi"),
    Caption("efektej\x84.  miss\x84?"),
    Caption("greetsej\x84. miss\x84?"),
    Caption("disainia.  miss\x84?"),
    Caption("kroja.     t\x84\x84ll\x84"),
};

void DrawText(int16_t x, int16_t y, uint16_t colour, uint8_t* page, const uint8_t* text) {
  uint8_t copy[256];
  std::memcpy(copy, text, static_cast<size_t>(text[0]) + 1);
  const uint8_t length = copy[0];
  if (length == 0) return;
  for (int i = 1; i <= length; ++i) {
    const uint8_t* glyph = &FontTable[8 * copy[i]];
    if (x >= 0 && x <= 319 - 7 && y >= 0 && y <= 199 - 15) {
      // The whole 8 × 16 cell is on the page: its set pixels are written without a check each.
      uint8_t* cell = page + y * PageWidth + x;
      for (int r = 0; r < 8; ++r) {
        const uint8_t bits = glyph[r];
        // Each glyph row covers two page rows, hence the step of 640 = 2 * 320 bytes.
        uint8_t* top = cell + 640 * r;
        for (int c = 0; c < 8; ++c)
          if (bits & (0x80 >> c)) top[c] = top[c + PageWidth] = static_cast<uint8_t>(colour);
      }
      x = static_cast<int16_t>(x + 8);
      continue;
    }
    // A cell partly or wholly off the page is drawn column by column from the leftmost bit, and
    // PlotPixel drops the pixels outside. x still moves 8 in total, so later characters keep their
    // places.
    for (int b = 7; b >= 0; --b) {
      for (int r = 0; r < 8; ++r) {
        if (glyph[r] & (1 << b)) {
          PlotPixel(x, static_cast<int16_t>(y + 2 * r), colour, page);
          PlotPixel(x, static_cast<int16_t>(y + 2 * r + 1), colour, page);
        }
      }
      x = static_cast<int16_t>(x + 1);
    }
  }
}

}  // namespace retrace
