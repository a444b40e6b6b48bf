#include "platform/monitor/display.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "platform/monitor/avx2_clone.hpp"

namespace retrace::platform {
namespace {

// The sixteen text colours (attribute nibbles).
constexpr uint32_t TextColours[16] = {0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA,
                                      0xAA5500, 0xAAAAAA, 0x555555, 0x5555FF, 0x55FF55, 0x55FFFF,
                                      0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF};

void Colours(const uint8_t* dac, uint32_t* colours) {
  for (int e = 0; e < 256; ++e)
    colours[e] = static_cast<uint32_t>(DacToRgb(dac[3 * e])) << 16 | static_cast<uint32_t>(DacToRgb(dac[3 * e + 1])) << 8 |
                 DacToRgb(dac[3 * e + 2]);
}

// The conversion is a table look-up a pixel, which AVX2 does eight at a time where the
// processor has it.
RETRACE_AVX2_CLONE
void Convert(const uint8_t* __restrict indices, const uint32_t* __restrict colours, uint32_t* __restrict out, int count) {
  for (int i = 0; i < count; ++i) out[i] = colours[indices[i]];
}

}  // namespace

static_assert(std::endian::native == std::endian::little, "the groups of eight are read as little-endian words");

void ChangedSpans(const ScreenState& before, const ScreenState& now, int mergeGap, PictureScaler::Changes& out) {
  constexpr int Width = 320, Height = 200;
  out.spans.clear();
  out.rowStart.assign(Height + 1, 0);
  // The entries whose colour changed, as the range they lie in: a pixel whose index is in it
  // is taken as changed (at worst a few pixels more are redrawn with the colour they had).
  int low = 256, high = -1;
  for (int e = 0; e < 256; ++e) {
    if (std::memcmp(&before.dac[3 * e], &now.dac[3 * e], 3) == 0) continue;
    low = std::min(low, e);
    high = e;
  }
  const bool recoloured = high >= 0;
  const auto first = static_cast<uint8_t>(recoloured ? low : 0);
  const auto reach = static_cast<uint8_t>(recoloured ? high - low : 0);
  uint8_t changed[Width];
  for (int y = 0; y < Height; ++y) {
    out.rowStart[static_cast<size_t>(y)] = static_cast<int>(out.spans.size());
    const uint8_t* a = before.frame + y * Width;
    const uint8_t* b = now.frame + y * Width;
    if (!recoloured && std::memcmp(a, b, Width) == 0) continue;
    // One byte a pixel, in a loop the compiler does many pixels at a time.
    if (recoloured) {
      for (int x = 0; x < Width; ++x)
        changed[x] = static_cast<uint8_t>((a[x] != b[x]) | (static_cast<uint8_t>(b[x] - first) <= reach));
    } else {
      for (int x = 0; x < Width; ++x) changed[x] = static_cast<uint8_t>(a[x] != b[x]);
    }
    // Eight pixels a step: the first to the last changed one of each group of eight.
    const size_t rowFirst = out.spans.size();
    auto add = [&](int from, int to) {
      if (out.spans.size() > rowFirst && from - out.spans.back().last <= mergeGap)
        out.spans.back().last = to;
      else
        out.spans.push_back(PictureScaler::Span{from, to});
    };
    for (int x = 0; x < Width; x += 8) {
      uint64_t eight;
      std::memcpy(&eight, changed + x, 8);
      if (eight == 0) continue;
      add(x + std::countr_zero(eight) / 8, x + 7 - std::countl_zero(eight) / 8);
    }
  }
  out.rowStart[Height] = static_cast<int>(out.spans.size());
}

void RenderSpans(const ScreenState& screen, const PictureScaler::Changes& changes, uint32_t* pixels) {
  uint32_t colours[256];
  Colours(screen.dac, colours);
  for (int y = 0; y < 200; ++y) {
    for (int s = changes.rowStart[static_cast<size_t>(y)]; s < changes.rowStart[static_cast<size_t>(y) + 1]; ++s) {
      const PictureScaler::Span& span = changes.spans[static_cast<size_t>(s)];
      Convert(screen.frame + y * 320 + span.first, colours, pixels + y * 320 + span.first, span.last - span.first + 1);
    }
  }
}

void RenderScreen(const ScreenState& screen, bool cursorOn, std::vector<uint32_t>& pixels, int& width, int& height) {
  if (screen.mode == Mode13h) {
    width = 320;
    height = 200;
    pixels.resize(64000);
    uint32_t colours[256];
    Colours(screen.dac, colours);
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
