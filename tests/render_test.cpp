// Rendering core: glow dots, plain pixels, the two line operations, the lookup tables, the
// bitmap text and the caption texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "render/glow.hpp"
#include "render/pages.hpp"
#include "render/tables.hpp"
#include "render/text.hpp"
#include "tests/support/known_answers.hpp"

namespace retrace {
namespace {

namespace known = testing::known;

using Point = std::pair<int, int>;
using Bytes = std::vector<uint8_t>;

Bytes Filled(uint8_t value) { return Bytes(PageBytes, value); }

// A page with a different value at every offset, so that any stray write shows.
Bytes Patterned() {
  Bytes page(PageBytes);
  for (int i = 0; i < PageBytes; ++i) page[i] = static_cast<uint8_t>(i * 37 + 11);
  return page;
}

std::vector<int> ChangedOffsets(const Bytes& before, const Bytes& after) {
  std::vector<int> changed;
  for (int i = 0; i < PageBytes; ++i)
    if (before[i] != after[i]) changed.push_back(i);
  return changed;
}

int At(int x, int y) { return y * PageWidth + x; }

std::string Describe(const std::vector<Point>& points) {
  std::string s;
  for (const auto& [x, y] : points) s += "(" + std::to_string(x) + "," + std::to_string(y) + ")";
  return s;
}

// ---- GlowDot and PlotPixel --------------------------------------------------------------

TEST(GlowDot, ChangesExactlyThePlusAroundItsCentre) {
  struct Case {
    int16_t x, y;
    std::set<Point> pixels;  // empty: the dot draws nothing
  } cases[] = {
      {1, 1, {{1, 1}, {2, 1}, {0, 1}, {1, 0}, {1, 2}}},
      {318, 198, {{318, 198}, {319, 198}, {317, 198}, {318, 197}, {318, 199}}},
      {160, 100, {{160, 100}, {161, 100}, {159, 100}, {160, 99}, {160, 101}}},
      // Centres on the outermost rows and columns, and beyond, draw nothing at all.
      {0, 5, {}},
      {319, 5, {}},
      {5, 0, {}},
      {5, 199, {}},
      {0, 0, {}},
      {319, 199, {}},
      {-1, 100, {}},
      {320, 100, {}},
      {100, -1, {}},
      {100, 200, {}},
      {-32768, 32767, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("centre " + Describe({{c.x, c.y}}));
    const Bytes before = Patterned();
    Bytes page = before;
    GlowDot(c.x, c.y, page.data());
    const auto changed = ChangedOffsets(before, page);
    std::set<Point> seen;
    for (int offset : changed) {
      seen.insert({offset % PageWidth, offset / PageWidth});
      EXPECT_EQ(page[offset], static_cast<uint8_t>(before[offset] - 5)) << "offset " << offset;
    }
    EXPECT_EQ(seen, c.pixels);
  }
}

TEST(GlowDot, SubtractsFiveModulo256AndAccumulates) {
  struct Case {
    uint8_t start;
    int dots;
    uint8_t expected;
  } cases[] = {
      {3, 1, 254}, {255, 1, 250}, {0, 1, 251}, {5, 1, 0}, {4, 1, 255}, {100, 2, 90}, {241, 3, 226}, {7, 52, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " with " + std::to_string(c.dots) + " dots");
    Bytes page = Filled(c.start);
    for (int i = 0; i < c.dots; ++i) GlowDot(50, 60, page.data());
    for (const Point& p : std::vector<Point>{{50, 60}, {51, 60}, {49, 60}, {50, 59}, {50, 61}})
      EXPECT_EQ(page[At(p.first, p.second)], c.expected) << Describe({p});
    EXPECT_EQ(page[At(52, 60)], c.start);
    EXPECT_EQ(page[At(51, 61)], c.start);
  }
}

TEST(PlotPixel, WritesTheLowByteOnlyOnThePage) {
  struct Case {
    int16_t x, y;
    int offset;  // -1: nothing is written
  } cases[] = {
      {319, 199, 63999}, {0, 0, 0}, {319, 0, 319}, {0, 199, 63680}, {17, 3, 977},
      {320, 0, -1},      {-1, 0, -1}, {0, 200, -1}, {0, -1, -1},  {-1, 199, -1},
      {320, 199, -1},    {-32768, -32768, -1}, {32767, 32767, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe({{c.x, c.y}}));
    const Bytes before = Patterned();
    Bytes page = before;
    PlotPixel(c.x, c.y, 0x1234, page.data());
    const auto changed = ChangedOffsets(before, page);
    if (c.offset < 0) {
      EXPECT_TRUE(changed.empty());
    } else {
      ASSERT_EQ(changed.size(), before[c.offset] == 0x34 ? 0u : 1u);
      EXPECT_EQ(page[c.offset], 0x34);
    }
  }
}

TEST(LineSign, GivesTheSignOfTheDifference) {
  const std::pair<int16_t, int16_t> cases[] = {{0, 0}, {1, 1}, {-1, -1}, {32767, 1}, {-32768, -1}, {250, 1}};
  for (const auto& [d, s] : cases) EXPECT_EQ(LineSign(d), s) << d;
}

// ---- GlowLine and WobbleLine -----------------------------------------------------------

// What a page looks like after glow dots at these centres.
Bytes DotsAt(const std::vector<Point>& centres, const Bytes& start) {
  Bytes page = start;
  for (const auto& [x, y] : centres) known::Glow(page.data(), x, y);
  return page;
}

TEST(GlowLine, PutsItsDotsWhereTheStepsFall) {
  struct Case {
    Point from, to;
    std::vector<Point> centres;
  } cases[] = {
      {{10, 10}, {13, 11}, {{10, 10}, {11, 10}, {12, 11}, {13, 11}}},
      {{10, 10}, {11, 13}, {{10, 10}, {10, 11}, {11, 12}, {11, 13}}},
      {{10, 10}, {12, 12}, {{10, 10}, {11, 11}, {12, 12}}},
      {{13, 11}, {10, 10}, {{13, 11}, {12, 11}, {11, 10}, {10, 10}}},
      {{10, 10}, {10, 10}, {{10, 10}}},
      // Worked by hand from the stepping rule: x major, error starting at 5 div 2.
      {{20, 20}, {25, 22}, {{20, 20}, {21, 20}, {22, 21}, {23, 21}, {24, 22}, {25, 22}}},
      {{25, 22}, {20, 20}, {{25, 22}, {24, 22}, {23, 21}, {22, 21}, {21, 20}, {20, 20}}},
      // A tie goes to the y axis; then the diagonal step is taken every time.
      {{40, 40}, {37, 43}, {{40, 40}, {39, 41}, {38, 42}, {37, 43}}},
      {{30, 40}, {30, 36}, {{30, 40}, {30, 39}, {30, 38}, {30, 37}, {30, 36}}},
      {{50, 50}, {46, 50}, {{50, 50}, {49, 50}, {48, 50}, {47, 50}, {46, 50}}},
      // y major, short 1: the error starts at 2 and reaches 5 at the third move, the diagonal one.
      {{60, 60}, {61, 65}, {{60, 60}, {60, 61}, {60, 62}, {61, 63}, {61, 64}, {61, 65}}},
      // Off the page at one end: the dots there are clipped one by one.
      {{-2, 100}, {3, 100}, {{-2, 100}, {-1, 100}, {0, 100}, {1, 100}, {2, 100}, {3, 100}}},
      {{317, 197}, {322, 202}, {{317, 197}, {318, 198}, {319, 199}, {320, 200}, {321, 201}, {322, 202}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe({c.from, c.to}));
    const Bytes start = Filled(200);
    Bytes page = start;
    GlowLine(static_cast<int16_t>(c.from.first), static_cast<int16_t>(c.from.second), static_cast<int16_t>(c.to.first),
             static_cast<int16_t>(c.to.second), page.data());
    EXPECT_TRUE(page == DotsAt(c.centres, start)) << "expected centres " << Describe(c.centres);
  }
}

TEST(GlowLine, HasOneDotMoreThanItsLongerSide) {
  // Row 99 gets only the upper arm of each dot: one pixel lowered by 5 per dot.
  const Bytes start = Filled(200);
  Bytes page = start;
  GlowLine(10, 100, 310, 100, page.data());
  int centres = 0;
  for (int x = 0; x < PageWidth; ++x) centres += page[At(x, 99)] == 195;
  EXPECT_EQ(centres, 301);
}

class WobbleLineTest : public ::testing::Test {
 protected:
  void SetUp() override { BuildWobbleTable(); }
};

TEST_F(WobbleLineTest, DisplacesEachDotAlongTheDiagonalByTheNextTableValue) {
  struct Case {
    Point from, to;
    int16_t start;
    std::vector<Point> centres;
    int16_t indexAfter;
  } cases[] = {
      {{100, 50}, {101, 50}, 100, {{130, 80}, {130, 79}}, 102},  // table values 30 and 29
      {{100, 50}, {101, 50}, 400, {{100, 50}, {101, 50}}, 2},    // table indices 400 and 1, both 0
      {{101, 50}, {100, 50}, 100, {{131, 80}, {129, 79}}, 102},  // the first dot is at the first end point
      {{100, 50}, {100, 50}, 300, {{70, 20}}, 301},              // one dot, table value -30
      {{10, 100}, {12, 100}, 399, {{10, 100}, {11, 100}, {12, 100}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe({c.from, c.to}) + " start " + std::to_string(c.start));
    WobbleIndex = 77;  // set at entry whatever it held
    const Bytes start = Filled(200);
    Bytes page = start;
    WobbleLine(static_cast<int16_t>(c.from.first), static_cast<int16_t>(c.from.second),
               static_cast<int16_t>(c.to.first), static_cast<int16_t>(c.to.second), c.start, page.data());
    EXPECT_TRUE(page == DotsAt(c.centres, start)) << "expected centres " << Describe(c.centres);
    EXPECT_EQ(WobbleIndex, c.indexAfter);
  }
}

TEST_F(WobbleLineTest, DotKUsesTheIndexThatFollowsTheStartByK) {
  // Ten dots from start 395 run through 395..400 and on from 1.
  const int16_t start = 395;
  std::vector<Point> centres;
  for (int k = 0; k <= 9; ++k) {
    const int w = known::WobbleTable[((start - 1 + k) % 400) + 1];
    centres.push_back({50 + k + w, 100 + w});
  }
  const Bytes blank = Filled(200);
  Bytes page = blank;
  WobbleLine(50, 100, 59, 100, start, page.data());
  EXPECT_TRUE(page == DotsAt(centres, blank)) << Describe(centres);
  EXPECT_EQ(WobbleIndex, 5);
}

// ---- Lookup tables ---------------------------------------------------------------------

static_assert(std::size(WobbleTable) == 401, "indexed 1..400");
static_assert(std::size(SineTable) == 361 && std::size(CosineTable) == 361, "indexed 0..360");

TEST(WobbleTable, EveryEntryIsTheTruncatedSine) {
  BuildWobbleTable();
  for (int i = 1; i <= 400; ++i) EXPECT_EQ(WobbleTable[i], known::WobbleTable[i]) << "index " << i;
}

TEST(WobbleTable, TellingRows) {
  BuildWobbleTable();
  const std::pair<int, int16_t> rows[] = {{1, 0},    {2, 0},    {3, 1},     {10, 4},    {25, 11},   {50, 21},
                                          {99, 29},  {100, 30}, {101, 29},  {150, 21},  {199, 0},   {200, 0},
                                          {250, -21}, {300, -30}, {350, -21}, {398, 0}, {399, 0},   {400, 0}};
  for (const auto& [i, value] : rows) EXPECT_EQ(WobbleTable[i], value) << "index " << i;
}

TEST(WobbleTable, ZerosExtremesAndSymmetries) {
  BuildWobbleTable();
  std::vector<int> zeros, highs, lows;
  for (int i = 1; i <= 400; ++i) {
    EXPECT_GE(WobbleTable[i], -30) << i;
    EXPECT_LE(WobbleTable[i], 30) << i;
    if (WobbleTable[i] == 0) zeros.push_back(i);
    if (WobbleTable[i] == 30) highs.push_back(i);
    if (WobbleTable[i] == -30) lows.push_back(i);
  }
  EXPECT_EQ(zeros, (std::vector<int>{1, 2, 198, 199, 200, 201, 202, 398, 399, 400}));
  EXPECT_EQ(highs, std::vector<int>{100});
  EXPECT_EQ(lows, std::vector<int>{300});
  for (int i = 1; i <= 200; ++i) EXPECT_EQ(WobbleTable[i], -WobbleTable[i + 200]) << i;
  for (int i = 1; i <= 199; ++i) EXPECT_EQ(WobbleTable[i], WobbleTable[200 - i]) << i;
}

TEST(SineTables, ExactValuesAtTheTellingDegrees) {
  BuildSineTables();
  EXPECT_EQ(SineTable[0], 0.0f);
  EXPECT_EQ(CosineTable[0], 1.0f);
  EXPECT_EQ(SineTable[90], 1.0f);
  EXPECT_EQ(SineTable[270], -1.0f);
  EXPECT_EQ(CosineTable[180], -1.0f);
  EXPECT_EQ(CosineTable[360], 1.0f);
  EXPECT_EQ(SineTable[30], 0.5f);
  EXPECT_EQ(CosineTable[60], 0.5f);
  // The nearest singles to cos 30° and sin 45°.
  EXPECT_EQ(CosineTable[30], 0.866025388240814208984375f);
  EXPECT_EQ(SineTable[60], 0.866025388240814208984375f);
  EXPECT_EQ(SineTable[45], 0.707106769084930419921875f);
  EXPECT_EQ(CosineTable[45], 0.707106769084930419921875f);
  EXPECT_EQ(SineTable[150], 0.5f);
  EXPECT_EQ(SineTable[1], 0.017452405765652657f);
  EXPECT_EQ(CosineTable[1], 0.9998477101325989f);
  EXPECT_EQ(SineTable[359], -0.017452405765652657f);
  EXPECT_EQ(CosineTable[120], -0.5f);
  // Exact zeros may come out as tiny numbers.
  for (float tiny : {SineTable[180], SineTable[360], CosineTable[90], CosineTable[270]})
    EXPECT_LT(std::fabs(tiny), 1e-15f);
}

// The entries that are zero in theory hold what the coprocessor leaves there: its π (64-bit
// significand, 0xC90FDAA22168C235 / 2^62) is 5.0166e-20 too large, and 270 x π rounds once more
// to 64 bits before the division. Worked out with exact arithmetic (each step rounded to 64 bits,
// ties to even), then rounded to single precision; the same bits on every host.
TEST(SineTables, ZerosHoldTheCoprocessorsResidues) {
  BuildSineTables();
  struct Case {
    const char* name;
    const float* entry;
    uint32_t bits;
  } cases[] = {
      {"cos 90", &CosineTable[90], 0x9EECE676u},   // -2.50827881e-20
      {"sin 180", &SineTable[180], 0x9F6CE676u},   // -5.01655761e-20
      {"cos 270", &CosineTable[270], 0x2058D66Cu},  // 1.83668581e-19
      {"sin 360", &SineTable[360], 0x1FECE676u},   // 1.00331152e-19
  };
  for (const Case& c : cases) {
    uint32_t bits = 0;
    std::memcpy(&bits, c.entry, 4);
    EXPECT_EQ(bits, c.bits) << c.name;
  }
}

// On Linux x86-64 glibc's sinl and cosl are the x87's own FSIN and FCOS: every entry of both
// tables, and the wobble table, must be what they give (mingw's and WebAssembly's libraries
// differ, which is why the tables do not use them).
#if defined(__GLIBC__) && defined(__x86_64__)
TEST(SineTables, EveryEntryIsTheX87sResult) {
  BuildSineTables();
  BuildWobbleTable();
  const long double pi = 0xc.90fdaa22168c235p-2L;
  for (int d = 0; d <= 360; ++d) {
    const long double a = (static_cast<long double>(d) * pi) / static_cast<long double>(180.0f);
    EXPECT_EQ(SineTable[d], static_cast<float>(sinl(a))) << d;
    EXPECT_EQ(CosineTable[d], static_cast<float>(cosl(a))) << d;
  }
  for (int i = 1; i <= 400; ++i) {
    const long double a = (static_cast<long double>(i) * pi) / static_cast<long double>(200.0f);
    EXPECT_EQ(WobbleTable[i], static_cast<int16_t>(sinl(a) * static_cast<long double>(30.0f))) << i;
  }
}
#endif

TEST(SineTables, EachEntryIsTheNearestSingleOfItsDegree) {
  BuildSineTables();
  for (int d = 0; d <= 360; ++d) {
    SCOPED_TRACE(d);
    const long double a = static_cast<long double>(d) * 3.14159265358979323851L / 180.0L;
    // Within one single-precision step of the true value (or of zero for the exact zeros).
    const float s = static_cast<float>(std::sin(a)), c = static_cast<float>(std::cos(a));
    EXPECT_LE(std::fabs(SineTable[d] - s), std::max(std::fabs(std::nextafter(s, 2.0f) - s), 1e-15f));
    EXPECT_LE(std::fabs(CosineTable[d] - c), std::max(std::fabs(std::nextafter(c, 2.0f) - c), 1e-15f));
    // sin² + cos² = 1 to single precision.
    EXPECT_NEAR(SineTable[d] * SineTable[d] + CosineTable[d] * CosineTable[d], 1.0f, 4e-7f);
  }
}

TEST(SineTables, SineOfDIsCosineOfNinetyMinusD) {
  BuildSineTables();
  for (int d = 0; d <= 90; ++d) {
    const float s = SineTable[d], c = CosineTable[90 - d];
    // The same value up to the rounding of each to single precision.
    EXPECT_LE(std::fabs(s - c), std::max(std::fabs(std::nextafter(s, 2.0f) - s), 1e-15f)) << d;
  }
  EXPECT_NEAR(SineTable[360], SineTable[0], 1e-15f);
  EXPECT_EQ(CosineTable[360], CosineTable[0]);
}

// ---- Bitmap text and captions -----------------------------------------------------------

// Whether the glyph of character i of `text`, drawn at (x, y), sets page pixel (px, py).
bool GlyphPixel(const std::string& text, int x, int y, int px, int py) {
  if (px < x || py < y || py >= y + 16) return false;
  const size_t i = static_cast<size_t>((px - x) / 8);
  if (i >= text.size()) return false;
  return known::GlyphBit(static_cast<uint8_t>(text[i]), (py - y) / 2, (px - x) % 8);
}

std::array<uint8_t, 256> Text(const std::string& s) {
  std::array<uint8_t, 256> t{};
  t[0] = static_cast<uint8_t>(s.size());
  std::memcpy(t.data() + 1, s.data(), s.size());
  return t;
}

std::string CaptionText(int slot) { return known::CaptionTexts[slot - 1]; }

// The text in a CaptionTable slot as the program holds it.
std::string SlotText(int slot) {
  const auto& c = CaptionTable[static_cast<size_t>(slot - 1)];
  return std::string(reinterpret_cast<const char*>(c.data() + 1), c[0]);
}

TEST(DrawText, EachPixelFollowsItsGlyphBitAtDoubleHeight) {
  struct Case {
    int slot;
    int16_t x, y;
  } cases[] = {{4, 50, 80}, {1, 50, 80}, {2, 50, 100}, {3, 50, 120}, {9, 0, 60}, {10, 160, 75}, {13, 160, 150}};
  for (const Case& c : cases) {
    SCOPED_TRACE("slot " + std::to_string(c.slot));
    const std::string text = CaptionText(c.slot);
    const Bytes before = Patterned();
    Bytes page = before;
    DrawText(c.x, c.y, 1, page.data(), CaptionTable[static_cast<size_t>(c.slot - 1)].data());
    int drawn = 0;
    for (int py = 0; py < PageHeight; ++py)
      for (int px = 0; px < PageWidth; ++px) {
        const bool set = GlyphPixel(text, c.x, c.y, px, py);
        drawn += set;
        ASSERT_EQ(page[At(px, py)], set ? 1 : before[At(px, py)]) << Describe({{px, py}});
      }
    EXPECT_GT(drawn, 0);
  }
}

TEST(DrawText, KroOnKovaaStaysInsideItsCells) {
  const Bytes before = Patterned();
  Bytes page = before;
  DrawText(50, 80, 1, page.data(), CaptionTable[3].data());
  int minX = 999, maxX = -1, minY = 999, maxY = -1;
  for (int offset : ChangedOffsets(before, page)) {
    minX = std::min(minX, offset % PageWidth);
    maxX = std::max(maxX, offset % PageWidth);
    minY = std::min(minY, offset / PageWidth);
    maxY = std::max(maxY, offset / PageWidth);
  }
  // 12 cells of 8 × 16: columns 50..145, rows 80..95. The glyphs reach the left edge and the
  // top; their last font row is empty and 'a' ends one column before its cell.
  EXPECT_EQ(minX, 50);
  EXPECT_LE(maxX, 145);
  EXPECT_EQ(maxX, 144);
  EXPECT_EQ(minY, 80);
  EXPECT_LE(maxY, 95);
}

TEST(DrawText, SpacesOnlyAdvance) {
  // Caption 2 is nine spaces before "kuoro!": its first drawn column is 72 to the right of x.
  const Bytes before = Filled(200);
  Bytes page = before;
  DrawText(10, 30, 1, page.data(), CaptionTable[1].data());
  int minX = 999;
  for (int offset : ChangedOffsets(before, page)) minX = std::min(minX, offset % PageWidth);
  EXPECT_EQ(minX, 82);
  // Caption 3 begins 17 cells on.
  page = before;
  DrawText(0, 30, 1, page.data(), CaptionTable[2].data());
  minX = 999;
  for (int offset : ChangedOffsets(before, page)) minX = std::min(minX, offset % PageWidth);
  EXPECT_EQ(minX, 17 * 8 + 1);  // the double quote 6Ch starts one column into its cell
}

TEST(DrawText, ClipsPixelByPixelAtThePageEdges) {
  struct Case {
    const char* name;
    std::string text;
    int16_t x, y;
  } cases[] = {
      {"right edge: first 4 columns of m", "m", 316, 50},
      // The cell's last column set (glyph 01h) one column past the page: nothing wraps to the
      // next row.
      {"right edge: glyph 01h at 313", "\x01", 313, 50},
      {"bottom edge: glyph 01h at 185", "\x01", 40, 185},
      {"right edge: one glyph column of w, then nothing", "wm", 319, 50},
      {"bottom: first 5 font rows of k", "k", 40, 190},
      {"left edge: last 4 columns of m", "m", -4, 50},
      {"top edge", "kd", 40, -9},
      {"far off", "kd", 400, 300},
      {"corner", "mwm", 300, 188},
      {"control codes are drawn from their glyphs", std::string("\x01" "A\0\x01", 4), 100, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = Text(c.text);
    const Bytes before = Patterned();
    Bytes page = before;
    DrawText(c.x, c.y, 1, page.data(), text.data());
    for (int py = 0; py < PageHeight; ++py)
      for (int px = 0; px < PageWidth; ++px)
        ASSERT_EQ(page[At(px, py)], GlyphPixel(c.text, c.x, c.y, px, py) ? 1 : before[At(px, py)])
            << Describe({{px, py}});
  }
  // The row count of the clipped cases, spelled out: at y = 190 'k' shows 10 page rows.
  Bytes page = Filled(0);
  const auto k = Text("k");
  DrawText(40, 190, 1, page.data(), k.data());
  int lastRow = 0;
  for (int offset : ChangedOffsets(Filled(0), page)) lastRow = std::max(lastRow, offset / PageWidth);
  EXPECT_EQ(lastRow, 199);
  // At x = 316 'm' shows only columns 316..319 and nothing wraps onto the next row.
  page = Filled(0);
  const auto m = Text("m");
  DrawText(316, 50, 1, page.data(), m.data());
  for (int offset : ChangedOffsets(Filled(0), page)) EXPECT_GE(offset % PageWidth, 316);
}

TEST(DrawText, EmptyStringUnsetBitsTwiceAndColour) {
  // An empty string draws nothing, whatever follows its length byte.
  std::array<uint8_t, 256> empty{};
  empty[1] = 'k';
  empty[2] = 'm';
  Bytes before = Patterned();
  Bytes page = before;
  DrawText(50, 50, 1, page.data(), empty.data());
  EXPECT_TRUE(page == before);

  for (int slot = 1; slot <= 13; ++slot) {
    SCOPED_TRACE(slot);
    const uint8_t* caption = CaptionTable[static_cast<size_t>(slot - 1)].data();
    Bytes once = Patterned();
    DrawText(3, 70, 1, once.data(), caption);
    Bytes twice = Patterned();
    DrawText(3, 70, 1, twice.data(), caption);
    DrawText(3, 70, 1, twice.data(), caption);
    EXPECT_TRUE(once == twice);
  }

  // Only the low byte of the colour is used; unset bits leave the page as it is, even for colour 0.
  const auto text = Text("kro");
  for (uint16_t colour : {0x0102, 0x0000, 0xFFFF}) {
    SCOPED_TRACE(colour);
    before = Patterned();
    page = before;
    DrawText(20, 20, colour, page.data(), text.data());
    for (int py = 0; py < PageHeight; ++py)
      for (int px = 0; px < PageWidth; ++px)
        ASSERT_EQ(page[At(px, py)], GlyphPixel("kro", 20, 20, px, py) ? (colour & 0xFF) : before[At(px, py)]);
  }
}

TEST(DrawText, ReadsItsOwnCopyOfTheText) {
  // The text lies in the page it is drawn on, where its own first pixels overwrite it.
  Bytes page = Filled(0);
  const auto text = Text("kkkk");
  std::memcpy(page.data() + At(0, 12), text.data(), 5);
  Bytes expected = page;
  DrawText(0, 12, 1, expected.data(), text.data());
  DrawText(0, 12, 1, page.data(), page.data() + At(0, 12));
  EXPECT_TRUE(page == expected);
}

TEST(CaptionTable, SlotsHoldTheThirteenTexts) {
  const size_t lengths[13] = {7, 15, 27, 12, 14, 15, 15, 23, 32, 17, 17, 17, 17};
  for (int slot = 1; slot <= 13; ++slot) {
    SCOPED_TRACE(slot);
    const auto& c = CaptionTable[static_cast<size_t>(slot - 1)];
    EXPECT_EQ(c[0], lengths[slot - 1]);
    EXPECT_EQ(SlotText(slot), known::CaptionTexts[slot - 1]);
    for (size_t i = static_cast<size_t>(c[0]) + 1; i < 256; ++i) ASSERT_EQ(c[i], 0) << "byte " << i;
    // Every character is one of the glyphs the captions are drawn from.
    for (char ch : SlotText(slot)) EXPECT_EQ(known::Glyphs().count(static_cast<uint8_t>(ch)), 1u) << ch;
  }
}

}  // namespace
}  // namespace retrace
