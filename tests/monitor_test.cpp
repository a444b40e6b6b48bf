// What the monitor shows of a screen: mode 13h through the DAC in 8-bit colour, and mode 3's
// cells in the sixteen text colours with the blinking cursor.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/machine.hpp"
#include "platform/monitor/cp437.hpp"
#include "platform/monitor/display.hpp"
#include "tests/support/known_answers.hpp"

namespace retrace {
namespace {

namespace known = testing::known;
using platform::RenderScreen;
using platform::ScreenState;

TEST(Monitor, ModeThirteenShowsEachPixelsDacEntryInEightBitColour) {
  static ScreenState s;
  s.mode = Mode13h;
  for (int e = 0; e < 256; ++e) {
    s.dac[3 * e] = static_cast<uint8_t>(e % 64);
    s.dac[3 * e + 1] = static_cast<uint8_t>((e * 3 + 5) % 64);
    s.dac[3 * e + 2] = static_cast<uint8_t>((e * 7 + 1) % 64);
  }
  for (int i = 0; i < 64000; ++i) s.frame[i] = static_cast<uint8_t>(i * 11 + i / 320);
  std::vector<uint32_t> pixels;
  int w = 0, h = 0;
  RenderScreen(s, false, pixels, w, h);
  ASSERT_EQ(w, 320);
  ASSERT_EQ(h, 200);
  ASSERT_EQ(pixels.size(), 64000u);
  for (int i = 0; i < 64000; ++i) {
    const uint8_t* c = &s.dac[3 * s.frame[i]];
    const uint32_t expected = static_cast<uint32_t>(known::DacTo8Bit[c[0]]) << 16 |
                              static_cast<uint32_t>(known::DacTo8Bit[c[1]]) << 8 | known::DacTo8Bit[c[2]];
    ASSERT_EQ(pixels[static_cast<size_t>(i)], expected) << "pixel " << i;
  }
}

// The colour of the cell at (column, row) of a rendered text screen, pixel (x, y) inside it.
uint32_t CellPixel(const std::vector<uint32_t>& pixels, int column, int row, int x, int y) {
  return pixels[static_cast<size_t>((row * 16 + y) * 640 + column * 8 + x)];
}

TEST(Monitor, TextCellsTakeTheirColoursFromTheAttribute) {
  // The sixteen text colours, as every VGA shows them.
  const uint32_t colours[16] = {0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA, 0xAA5500, 0xAAAAAA,
                                0x555555, 0x5555FF, 0x55FF55, 0x55FFFF, 0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF};
  static ScreenState s;
  s.mode = Mode3;
  s.cursorVisible = false;
  // Row 0: full blocks (DBh) in foregrounds 0..15 on black; row 1: blanks on backgrounds 0..7,
  // and again with the blink bit set, which does not brighten the background.
  for (int c = 0; c < 80; ++c)
    for (int r = 0; r < 25; ++r) {
      s.text[(r * 80 + c) * 2] = ' ';
      s.text[(r * 80 + c) * 2 + 1] = 0x07;
    }
  for (int a = 0; a < 16; ++a) {
    s.text[a * 2] = 0xDB;
    s.text[a * 2 + 1] = static_cast<uint8_t>(a);
    s.text[(80 + a) * 2] = ' ';
    s.text[(80 + a) * 2 + 1] = static_cast<uint8_t>((a << 4) | 0x0F);  // a >= 8: blink bit and colour a - 8
  }
  // Row 2: the left and the right half block (DDh, DEh), yellow on blue: glyph bit 7 is the
  // cell's leftmost pixel.
  s.text[(160 + 0) * 2] = 0xDD;
  s.text[(160 + 0) * 2 + 1] = 0x1E;
  s.text[(160 + 1) * 2] = 0xDE;
  s.text[(160 + 1) * 2 + 1] = 0x1E;
  std::vector<uint32_t> pixels;
  int w = 0, h = 0;
  RenderScreen(s, true, pixels, w, h);
  ASSERT_EQ(w, 640);
  ASSERT_EQ(h, 400);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 8; ++x) {
      ASSERT_EQ(CellPixel(pixels, 0, 2, x, y), x < 4 ? 0xFFFF55u : 0x0000AAu) << x << "," << y;
      ASSERT_EQ(CellPixel(pixels, 1, 2, x, y), x < 4 ? 0x0000AAu : 0xFFFF55u) << x << "," << y;
    }
  for (int a = 0; a < 16; ++a) {
    SCOPED_TRACE(a);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 8; ++x) {
        ASSERT_EQ(CellPixel(pixels, a, 0, x, y), colours[a]);
        ASSERT_EQ(CellPixel(pixels, a, 1, x, y), colours[a & 7]);
      }
  }
}

TEST(Monitor, TheCursorIsTheCellsLastTwoRowsWhileItBlinksOn) {
  static ScreenState s;
  s.mode = Mode3;
  for (int i = 0; i < 80 * 25; ++i) {
    s.text[2 * i] = ' ';
    s.text[2 * i + 1] = 0x1E;  // yellow on blue
  }
  s.cursorColumn = 7;
  s.cursorRow = 3;
  struct Case {
    bool visible, on;
    bool drawn;
  } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.visible) + std::to_string(c.on));
    s.cursorVisible = c.visible;
    std::vector<uint32_t> pixels;
    int w = 0, h = 0;
    RenderScreen(s, c.on, pixels, w, h);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 8; ++x) {
        ASSERT_EQ(CellPixel(pixels, 7, 3, x, y), c.drawn && y >= 14 ? 0xFFFF55u : 0x0000AAu) << x << "," << y;
        ASSERT_EQ(CellPixel(pixels, 8, 3, x, y), 0x0000AAu);
      }
  }
}

// Code page 437 as printed in the PC's technical reference: the glyphs of 1-31 and 127, ASCII
// between, and the upper half (accented letters, box drawing, Greek and mathematics), row by
// row of sixteen; 0 is NUL and 255 the no-break space. Each maps back to its code.
// What changed between two mode 13h screens, found on their 8-bit pixels and DACs: each case a
// few pixels or DAC entries changed on a screen of index 1 (colour 0, 0, 0) with a few pixels
// of indices 7 and 8, and the spans worked out by hand (gap 4: pixels up to 4 columns apart
// make one span, and so do those in one group of eight columns).
TEST(Monitor, ChangedSpansAreThePixelsWhoseIndexOrColourChanged) {
  struct Pixel {
    int x, y;
    uint8_t index;
  };
  struct Span {
    int row, first, last;
  };
  struct Case {
    const char* name;
    std::vector<Pixel> pixels;       // changed on the second screen
    std::vector<int> recoloured;     // DAC entries changed on the second screen
    std::vector<Span> expected;
  };
  const std::vector<Case> cases = {
      {"the same screen", {}, {}, {}},
      {"an index written with its own value", {{100, 3, 7}}, {}, {}},
      {"one pixel", {{10, 5, 3}}, {}, {{5, 10, 10}}},
      {"two pixels four apart are one span", {{10, 5, 3}, {14, 5, 3}}, {}, {{5, 10, 14}}},
      {"two pixels five apart are two", {{14, 5, 3}, {19, 5, 3}}, {}, {{5, 14, 14}, {5, 19, 19}}},
      {"two pixels seven apart in one group of eight are one", {{8, 5, 3}, {15, 5, 3}}, {}, {{5, 8, 15}}},
      {"the row's ends", {{0, 0, 2}, {319, 199, 2}}, {}, {{0, 0, 0}, {199, 319, 319}}},
      {"an unused entry recoloured", {}, {200}, {}},
      {"entry 7 recoloured: its pixels", {}, {7}, {{3, 100, 102}, {50, 0, 0}}},
      // 7 and 9 recoloured: index 8 lies between them and is taken as changed too.
      {"entries 7 and 9 recoloured", {}, {7, 9}, {{3, 100, 102}, {50, 0, 0}, {60, 200, 200}}},
      {"a pixel and an entry", {{300, 3, 3}}, {7}, {{3, 100, 102}, {3, 300, 300}, {50, 0, 0}}},
  };
  static platform::ScreenState before, now;
  before = platform::ScreenState{};
  before.mode = Mode13h;
  std::memset(before.frame, 1, sizeof before.frame);
  for (int x = 100; x <= 102; ++x) before.frame[3 * 320 + x] = 7;
  before.frame[50 * 320] = 7;
  before.frame[60 * 320 + 200] = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now = before;
    for (const Pixel& p : c.pixels) now.frame[p.y * 320 + p.x] = p.index;
    for (int e : c.recoloured) now.dac[3 * e + 1] = 40;
    platform::PictureScaler::Changes changes;
    platform::ChangedSpans(before, now, 4, changes);
    ASSERT_EQ(changes.rowStart.size(), 201u);
    std::vector<Span> found;
    for (int row = 0; row < 200; ++row)
      for (int i = changes.rowStart[row]; i < changes.rowStart[row + 1]; ++i)
        found.push_back({row, changes.spans[i].first, changes.spans[i].last});
    ASSERT_EQ(found.size(), c.expected.size());
    for (size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].row, c.expected[i].row) << "span " << i;
      EXPECT_EQ(found[i].first, c.expected[i].first) << "span " << i;
      EXPECT_EQ(found[i].last, c.expected[i].last) << "span " << i;
    }
  }
}

// Only the spans are converted: entry 5 is (63, 0, 21), 0xFF0055 in 8-bit colour.
TEST(Monitor, RenderSpansConvertsOnlyTheSpans) {
  static platform::ScreenState s;
  s = platform::ScreenState{};
  s.mode = Mode13h;
  std::memset(s.frame, 5, sizeof s.frame);
  s.dac[15] = 63;
  s.dac[16] = 0;
  s.dac[17] = 21;
  platform::PictureScaler::Changes changes;
  changes.spans = {{2, 3}, {319, 319}};  // row 1: columns 2 and 3; row 199: column 319
  for (int row = 0; row <= 200; ++row) changes.rowStart.push_back(row <= 1 ? 0 : row <= 199 ? 1 : 2);
  std::vector<uint32_t> pixels(64000, 0xDEADBEEF);
  platform::RenderSpans(s, changes, pixels.data());
  for (int i = 0; i < 64000; ++i) {
    const bool inSpan = i == 320 + 2 || i == 320 + 3 || i == 199 * 320 + 319;
    ASSERT_EQ(pixels[i], inSpan ? 0xFF0055u : 0xDEADBEEFu) << "pixel " << i % 320 << ", " << i / 320;
  }
}

// The window redraws only the spans that changed, taken together up to a gap: after a whole
// draw of one screen, a redraw of the spans that differ in the next must leave the surface as a
// whole draw of the next screen does, whatever the gap, at sizes where columns are doubled
// (640 x 480), blended across (800 x 600, 1366 x 768) or filled in runs (1920 x 1080), with
// rows that are drawn, copied and blended down.
TEST(Monitor, ScalerRedrawOfTheChangedSpansIsTheWholeDraw) {
  struct Change {
    const char* name;
    std::vector<std::pair<int, int>> pixels;  // x, y given index 200
    int recoloured;                           // a DAC entry given another colour, or -1
  };
  const std::vector<Change> changes = {
      {"one pixel", {{77, 41}}, -1},
      {"pixels 20 apart: one span at gap 32, apart at 4", {{10, 5}, {30, 5}, {50, 5}}, -1},
      {"the row's and the screen's ends", {{0, 0}, {319, 0}, {0, 199}, {319, 199}}, -1},
      {"a column down every row", {{160, 0}, {160, 1}, {160, 2}, {160, 99}, {160, 100}, {160, 198}, {160, 199}}, -1},
      {"an entry recoloured", {}, 3},
      {"pixels and an entry", {{5, 7}, {300, 150}}, 9},
  };
  const std::pair<int, int> sizes[] = {{640, 480}, {800, 600}, {1366, 768}, {1920, 1080}};
  static ScreenState before, after;
  before = ScreenState{};
  before.mode = Mode13h;
  for (int i = 0; i < 64000; ++i) before.frame[i] = static_cast<uint8_t>((i % 320) / 7 + (i / 320) / 5 * 3);
  for (int i = 0; i < 768; ++i) before.dac[i] = static_cast<uint8_t>(i * 5 % 64);
  for (const auto& [w, h] : sizes) {
    for (const int gap : {4, 32}) {
      for (const Change& c : changes) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + ", gap " + std::to_string(gap) + ": " + c.name);
        after = before;
        for (const auto& [x, y] : c.pixels) after.frame[y * 320 + x] = 200;
        if (c.recoloured >= 0) after.dac[3 * c.recoloured] = static_cast<uint8_t>((after.dac[3 * c.recoloured] + 20) % 64);
        std::vector<uint32_t> pixels, wanted;
        int sw = 0, sh = 0;
        RenderScreen(before, false, pixels, sw, sh);
        RenderScreen(after, false, wanted, sw, sh);
        const platform::PictureLayout layout = platform::LayoutPicture(w, h, sh);
        const size_t pitch = static_cast<size_t>(w) * 4;
        std::vector<uint32_t> surface(static_cast<size_t>(w) * static_cast<size_t>(h), 0), whole = surface;
        std::vector<platform::PictureScaler::Rect> written;
        platform::PictureScaler scaler;
        scaler.Prepare(sw, sh, layout, w, h);
        scaler.DrawXrgb(pixels.data(), nullptr, surface.data(), pitch, written);
        platform::PictureScaler::Changes spans;
        platform::ChangedSpans(before, after, gap, spans);
        platform::RenderSpans(after, spans, pixels.data());
        ASSERT_EQ(pixels, wanted);
        scaler.DrawXrgb(pixels.data(), &spans, surface.data(), pitch, written);
        platform::ScalePictureXrgb(wanted.data(), sw, sh, layout, whole.data(), w, h, pitch);
        int wrong = 0;
        for (size_t i = 0; i < surface.size(); ++i) wrong += surface[i] != whole[i];
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(written.empty(), c.pixels.empty() && c.recoloured < 0);
      }
    }
  }
}

TEST(CodePage437, EveryCodeIsItsCharacter) {
  const char* const rows[16] = {
      "\u0000☺☻♥♦♣♠•◘○◙♂♀♪♫☼", "►◄↕‼¶§▬↨↑↓→←∟↔▲▼", " !\"#$%&'()*+,-./", "0123456789:;<=>?",
      "@ABCDEFGHIJKLMNO",    "PQRSTUVWXYZ[\\]^_", "`abcdefghijklmno", "pqrstuvwxyz{|}~⌂",
      "ÇüéâäàåçêëèïîìÄÅ",    "ÉæÆôöòûùÿÖÜ¢£¥₧ƒ", "áíóúñÑªº¿⌐¬½¼¡«»", "░▒▓│┤╡╢╖╕╣║╗╝╜╛┐",
      "└┴┬├─┼╞╟╚╔╩╦╠═╬╧",    "╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀", "αßΓπΣσµτΦΘΩδ∞φε∩", "≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00A0",
  };
  for (int row = 0; row < 16; ++row) {
    std::string codes;
    for (int i = 0; i < 16; ++i) codes += static_cast<char>(row * 16 + i);
    // The literal's NUL ends a C string: the first row is taken with its length.
    const std::string expected = row == 0 ? std::string(rows[0], std::strlen(rows[0] + 1) + 1) : rows[row];
    EXPECT_EQ(platform::Cp437ToUtf8(codes), expected) << "row " << row;
  }
  // Back from the characters: a few of each kind, and what the page has not.
  struct Back {
    uint32_t codepoint;
    uint16_t code;
  };
  for (const Back& b : {Back{0x263A, 1}, Back{0x25BA, 0x10}, Back{0x2191, 0x18}, Back{'A', 'A'}, Back{0x2302, 0x7F},
                        Back{0x00C7, 0x80}, Back{0x00E4, 0x84}, Back{0x00F6, 0x94}, Back{0x2500, 0xC4},
                        Back{0x255D, 0xBC}, Back{0x2588, 0xDB}, Back{0x03B1, 0xE0}, Back{0x00A0, 0xFF},
                        Back{0x20AC, 0xFFFF}, Back{0x00E3, 0xFFFF}})
    EXPECT_EQ(platform::Utf8ToCp437(b.codepoint), b.code) << std::hex << b.codepoint;
}

}  // namespace
}  // namespace retrace
