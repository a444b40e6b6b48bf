#include "platform/monitor/display.hpp"

namespace retrace::platform {
namespace {

// The sixteen text colours (attribute nibbles).
constexpr uint32_t TextColours[16] = {0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA,
                                      0xAA5500, 0xAAAAAA, 0x555555, 0x5555FF, 0x55FF55, 0x55FFFF,
                                      0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF};

}  // namespace

void RenderScreen(const ScreenState& screen, bool cursorOn, std::vector<uint32_t>& pixels, int& width, int& height) {
  if (screen.mode == Mode13h) {
    width = 320;
    height = 200;
    pixels.resize(64000);
    uint32_t colours[256];
    for (int e = 0; e < 256; ++e)
      colours[e] = static_cast<uint32_t>(DacToRgb(screen.dac[3 * e])) << 16 |
                   static_cast<uint32_t>(DacToRgb(screen.dac[3 * e + 1])) << 8 | DacToRgb(screen.dac[3 * e + 2]);
    for (int i = 0; i < 64000; ++i) pixels[static_cast<size_t>(i)] = colours[screen.frame[i]];
    return;
  }
  width = TextColumns * 8;
  height = TextRows * 16;
  pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
  for (int row = 0; row < TextRows; ++row) {
    for (int column = 0; column < TextColumns; ++column) {
      const uint8_t ch = screen.text[(row * TextColumns + column) * 2];
      const uint8_t attribute = screen.text[(row * TextColumns + column) * 2 + 1];
      const uint32_t fg = TextColours[attribute & 0x0F], bg = TextColours[(attribute >> 4) & 0x07];
      const bool cursorHere = cursorOn && screen.cursorVisible && row == screen.cursorRow && column == screen.cursorColumn;
      for (int y = 0; y < 16; ++y) {
        uint8_t bits = TextModeFont[ch * 16 + y];
        if (cursorHere && y >= 14) bits = 0xFF;
        uint32_t* out = &pixels[static_cast<size_t>((row * 16 + y) * width + column * 8)];
        for (int x = 0; x < 8; ++x) out[x] = (bits & (0x80 >> x)) ? fg : bg;
      }
    }
  }
}

}  // namespace retrace::platform
