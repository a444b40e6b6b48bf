// Scenes 2 to 4 piece by piece: the picture blit and its subtract-half rule, the lightning bolt,
// the row map with its 48-bit reals, the stretched rows, the point cloud's load, rotation and
// projection, and the counters that move them from frame to frame.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "app/program.hpp"
#include "runtime/random.hpp"
#include "app/sequencer.hpp"
#include "platform/headless/headless.hpp"
#include "platform/pc.hpp"
#include "render/glow.hpp"
#include "render/pages.hpp"
#include "render/tables.hpp"
#include "scenes/dot_object.hpp"
#include "scenes/picture.hpp"
#include "scenes/stretched_picture.hpp"
#include "tests/support/known_answers.hpp"

namespace retrace {
namespace {

namespace known = testing::known;

// ------------------------------------------------------------------------------ files

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

float LittleEndianFloat(const uint8_t* p) {
  const uint32_t bits = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                        static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  float v;
  std::memcpy(&v, &bits, 4);
  return v;
}

std::vector<uint8_t> DuckFile() { return ReadBytes(RETRACE_SOURCE_DIR "/assets/duck/duck.bin"); }

// The 270 records of a 3,240-byte tail, as stored (record k at byte 12·(k − 1)).
std::vector<Vertex> StoredVertices(const std::vector<uint8_t>& tail) {
  std::vector<Vertex> out(VertexCount);
  for (int k = 0; k < VertexCount; ++k)
    out[k] = Vertex{LittleEndianFloat(&tail[12 * k]), LittleEndianFloat(&tail[12 * k + 4]),
                    LittleEndianFloat(&tail[12 * k + 8])};
  return out;
}

// Each stored value over 20.5, once. A single-precision quotient of two floats is the same
// whether it is worked out in float, double or extended precision.
std::vector<Vertex> DividedOnce(const std::vector<Vertex>& stored) {
  std::vector<Vertex> out(stored.size());
  for (size_t k = 0; k < stored.size(); ++k)
    out[k] = Vertex{stored[k].X / 20.5f, stored[k].Y / 20.5f, stored[k].Z / 20.5f};
  return out;
}

bool SameBits(const Vertex& a, const Vertex& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// ----------------------------------------------------------------------------- fixture

class Scenes : public ::testing::Test {
 protected:
  void SetUp() override {
    BuildWobbleTable();
    BuildSineTables();
    work_.assign(PageBytes, 0);
    picture_.assign(PageBytes, 0);
    dots_.assign(VertexCount, Vertex{});
    rotated_.assign(VertexCount, Vertex{});
    WorkPage = work_.data();
    PicturePage = picture_.data();
    DotObject = dots_.data();
    RotatedObject = rotated_.data();
  }
  void TearDown() override {
    // Undo any entry a test changed on purpose.
    BuildWobbleTable();
    BuildSineTables();
    WorkPage = PicturePage = nullptr;
    DotObject = RotatedObject = nullptr;
  }

  std::vector<uint8_t> work_, picture_;
  std::vector<Vertex> dots_, rotated_;
};

// The first table index holding `value`.
int16_t WobbleIndexOf(int value) {
  for (int16_t i = 1; i <= 400; ++i)
    if (known::WobbleTable[i] == value) return i;
  ADD_FAILURE() << "no WobbleTable entry " << value;
  return 1;
}

// Where a page differs from another, as (column, row) pairs.
struct Difference {
  int column, row;
};
std::vector<Difference> Differences(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  std::vector<Difference> out;
  for (int i = 0; i < PageBytes; ++i)
    if (a[i] != b[i]) out.push_back({i % PageWidth, i / PageWidth});
  return out;
}

std::string First(const std::vector<Difference>& d) {
  if (d.empty()) return "none";
  return std::to_string(d.size()) + " pixels, first at column " + std::to_string(d[0].column) + " row " +
         std::to_string(d[0].row);
}

// ----------------------------------------------------------- picture and subtract-half

TEST(SubtractHalf, SubtractsHalfThePixelRoundedDownWithWrapAround) {
  struct Case {
    uint8_t page, pixel, result;
  } cases[] = {
      {0, 63, 225},   {241, 63, 210}, {100, 0, 100}, {100, 1, 100}, {0, 0, 0},   {0, 1, 0},
      {255, 1, 255},  {31, 62, 0},    {0, 2, 255},   {5, 20, 251},  {40, 3, 39}, {255, 63, 224},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.page) + " under " + std::to_string(c.pixel));
    EXPECT_EQ(SubtractHalf(c.page, c.pixel), c.result);
  }
}

TEST_F(Scenes, SwayingPictureAppliesTheRuleOverTheWholeBlock) {
  struct Case {
    uint8_t page, pixel, inside;
  } cases[] = {{0, 63, 225}, {241, 63, 210}, {77, 0, 77}, {77, 1, 77}, {5, 20, 251}, {200, 2, 199}};
  WobbleIndex = 1;  // dy 0
  SwayIndex = 1;    // dx 0: the block at columns 130..193, rows 50..148
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.page) + " under " + std::to_string(c.pixel));
    std::fill(work_.begin(), work_.end(), c.page);
    std::fill(picture_.begin(), picture_.begin() + PictureWidth * PictureHeight, c.pixel);
    DrawSwayingPicture();
    for (int row = 0; row < PageHeight; ++row)
      for (int column = 0; column < PageWidth; ++column) {
        const bool inside = row >= 50 && row <= 148 && column >= 130 && column <= 193;
        ASSERT_EQ(work_[row * PageWidth + column], inside ? c.inside : c.page) << column << "," << row;
      }
  }
}

TEST_F(Scenes, SwayingPictureLiesWhereTheTwoIndicesPutIt) {
  struct Case {
    int16_t wobbleIndex, swayIndex;
    int dy, dx, left, top;
  } cases[] = {
      {100, 300, 30, -30, 100, 80},  // the block covers columns 100..163, rows 80..178
      {300, 100, -30, 30, 160, 20},  {100, 100, 30, 30, 160, 80}, {300, 300, -30, -30, 100, 20},
      {1, 100, 0, 30, 160, 50},      {200, 1, 0, 0, 130, 50},     {50, 250, 21, -21, 109, 71},
      {397, 397, -1, -1, 129, 49},
  };
  // A picture whose every pixel tells its place.
  for (int r = 0; r < PictureHeight; ++r)
    for (int c = 0; c < PictureWidth; ++c) picture_[r * PictureWidth + c] = static_cast<uint8_t>((r * 7 + c * 3) % 64);
  for (const Case& c : cases) {
    SCOPED_TRACE("WobbleIndex " + std::to_string(c.wobbleIndex) + ", SwayIndex " + std::to_string(c.swayIndex));
    ASSERT_EQ(WobbleTable[c.wobbleIndex], c.dy);
    ASSERT_EQ(WobbleTable[c.swayIndex], c.dx);
    std::fill(work_.begin(), work_.end(), 128);
    std::vector<uint8_t> expected = work_;
    for (int r = 0; r < PictureHeight; ++r)
      for (int col = 0; col < PictureWidth; ++col) {
        uint8_t& w = expected[(c.top + r) * PageWidth + c.left + col];
        w = static_cast<uint8_t>(w - picture_[r * PictureWidth + col] / 2);
      }
    WobbleIndex = c.wobbleIndex;
    SwayIndex = c.swayIndex;
    DrawSwayingPicture();
    EXPECT_EQ(First(Differences(work_, expected)), "none");
  }
}

TEST_F(Scenes, LoadPictureCopiesThePixelBlockOnly) {
  ASSERT_EQ(EmbeddedPictureSize, 7114u);
  ASSERT_EQ(std::memcmp(EmbeddedPicture, "RIX3", 4), 0);
  std::fill(picture_.begin(), picture_.end(), 0xEE);
  LoadPicture();
  EXPECT_EQ(std::memcmp(picture_.data(), EmbeddedPicture + 778, 6336), 0);
  EXPECT_TRUE(std::all_of(picture_.begin() + 6336, picture_.end(), [](uint8_t b) { return b == 0xEE; }));
}

TEST_F(Scenes, LightningStaysInItsBandOverManySeeds) {
  int firstMin = 1000, firstMax = -1, columnMin = 1000, columnMax = -1;
  for (uint32_t seed = 1; seed <= 500; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    SeedRandom(seed);
    std::fill(work_.begin(), work_.end(), 128);
    DrawLightning();
    const std::vector<uint8_t> untouched(PageBytes, 128);
    const auto changed = Differences(work_, untouched);
    ASSERT_FALSE(changed.empty());
    // Row 0: the dots on row 0 are clipped away; only the upper arm of the dot on row 1 shows,
    // at the column of the first, vertical segment.
    std::vector<int> row0;
    for (const Difference& d : changed) {
      columnMin = std::min(columnMin, d.column);
      columnMax = std::max(columnMax, d.column);
      ASSERT_GE(d.column, 259);  // joints 260..299, one pixel of glow either side
      ASSERT_LE(d.column, 300);
      ASSERT_LE(d.row, 191);  // the last joint is on row 190
      if (d.row == 0) row0.push_back(d.column);
    }
    ASSERT_EQ(row0.size(), 1u);
    const int x = row0[0];
    EXPECT_EQ(work_[x], 123);
    EXPECT_GE(x, 260);
    EXPECT_LE(x, 289);
    firstMin = std::min(firstMin, x);
    firstMax = std::max(firstMax, x);
    // Rows 2..8 see only the first segment: three dots a row, straight down at x.
    for (int row = 2; row <= 8; ++row)
      for (int column = 0; column < PageWidth; ++column) {
        const int expected = column == x ? 113 : (column == x - 1 || column == x + 1) ? 123 : 128;
        ASSERT_EQ(work_[row * PageWidth + column], expected) << column << "," << row;
      }
    // The bolt reaches row 190 (its glow row 191).
    EXPECT_TRUE(std::any_of(changed.begin(), changed.end(), [](const Difference& d) { return d.row == 191; }));
  }
  // Over 500 bolts the ranges are used to their ends.
  EXPECT_EQ(firstMin, 260);
  EXPECT_EQ(firstMax, 289);
  EXPECT_EQ(columnMin, 259);
  EXPECT_EQ(columnMax, 300);
}

// Seed 7, worked out by hand: the first column RandomBelow(30) + 260 = 260, then the joints
// RandomBelow(40) + 260 on rows 20, 30, ..., 190 (one more is drawn and not used).
TEST_F(Scenes, LightningJoinsTheColumnsTheGeneratorGives) {
  const int joints[19] = {260, 267, 269, 288, 267, 269, 277, 294, 268, 280,
                          270, 284, 268, 271, 292, 269, 268, 264, 266};  // rows 10..190
  SeedRandom(7);
  std::fill(work_.begin(), work_.end(), 128);
  DrawLightning();
  EXPECT_EQ(RandomBelow(1000), 151) << "20 draws in all";
  // The first segment runs straight down column 260: a full plus on each of rows 2..8.
  for (int row = 2; row <= 8; ++row) EXPECT_EQ(work_[row * PageWidth + 260], 113) << row;
  // Each joint is the end of one segment and the start of the next: two dots on one centre.
  for (int k = 0; k < 18; ++k) {
    const int row = 10 * (k + 1);
    EXPECT_LE(work_[row * PageWidth + joints[k]], 128 - 10) << "joint on row " << row;
  }
  EXPECT_LE(work_[190 * PageWidth + joints[18]], 128 - 5) << "the last end on row 190";
  EXPECT_EQ(BoltPrevX, joints[18]);
}

// ------------------------------------------------------------------------- row map

// The row map worked out in integers. Values are held in units of 2^-40: the step is at least
// 0.5 for the counts the scene uses, so its 40-bit significand ends at or above that unit, and
// every sum is a multiple of it too.
std::vector<int> ExactRowMap(int rowCount) {
  constexpr int Unit = 40;
  int s = 0;  // the step lies in [2^(s-1), 2^s)
  while (98 >= (rowCount << s)) ++s;
  // 98 / rowCount rounded to a multiple of 2^(s - 40), halves up.
  const unsigned __int128 numerator = static_cast<unsigned __int128>(98) << (Unit - s);
  uint64_t k = static_cast<uint64_t>(numerator / static_cast<unsigned>(rowCount));
  const uint64_t rest = static_cast<uint64_t>(numerator % static_cast<unsigned>(rowCount));
  if (2 * rest >= static_cast<uint64_t>(rowCount)) ++k;
  const uint64_t step = k << s;
  std::vector<int> map;
  uint64_t accumulator = 0;
  for (int r = 0; r <= rowCount; ++r) {
    const uint64_t whole = accumulator >> Unit, fraction = accumulator & ((uint64_t{1} << Unit) - 1);
    const uint64_t half = uint64_t{1} << (Unit - 1);
    map.push_back(static_cast<int>(whole + (fraction > half || (fraction == half && (whole & 1)) ? 1 : 0)));
    // The sum rounded to 40 significant bits, halves up.
    uint64_t sum = accumulator + step;
    int bits = 0;
    while (bits < 64 && (sum >> bits) != 0) ++bits;
    if (bits > 40) {
      const int drop = bits - 40;
      sum = ((sum + (uint64_t{1} << (drop - 1))) >> drop) << drop;
    }
    accumulator = sum;
  }
  return map;
}

std::vector<int> ProductRowMap() { return std::vector<int>(RowMap, RowMap + RowCount + 1); }

TEST_F(Scenes, RowMapExamples) {
  struct Case {
    int value, rowCount;
    std::vector<int> head, tail;
  } cases[] = {
      {-21, 56, {0, 2, 4, 5, 7, 9, 10, 12}, {94, 96, 98}},  // 3.5 → 4, 10.5 → 10
      {-30, 38, {0, 3, 5, 8, 10}, {93, 95, 98}},
      {30, 158, {0, 1, 1, 2, 2, 3}, {97, 97, 98}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("WobbleTable value " + std::to_string(c.value));
    WobbleIndex = WobbleIndexOf(c.value);
    BuildRowMap();
    ASSERT_EQ(RowCount, c.rowCount);
    const auto map = ProductRowMap();
    EXPECT_EQ(std::vector<int>(map.begin(), map.begin() + static_cast<long>(c.head.size())), c.head);
    EXPECT_EQ(std::vector<int>(map.end() - static_cast<long>(c.tail.size()), map.end()), c.tail);
  }
  // Value 0: the picture row for row.
  WobbleIndex = 1;
  BuildRowMap();
  ASSERT_EQ(RowCount, 98);
  for (int r = 0; r <= 98; ++r) EXPECT_EQ(RowMap[r], r);
}

TEST_F(Scenes, RowMapMatchesTheExactReckoningForEveryHeight) {
  for (int value = -30; value <= 30; ++value) {
    SCOPED_TRACE("WobbleTable value " + std::to_string(value));
    WobbleIndex = WobbleIndexOf(value);
    BuildRowMap();
    ASSERT_EQ(RowCount, 2 * value + 98);
    const auto map = ProductRowMap();
    EXPECT_EQ(map, ExactRowMap(RowCount));
    EXPECT_EQ(map.front(), 0);
    EXPECT_EQ(map.back(), 98);
  }
}

TEST(Real48, RoundsToFortyBitsWithHalvesAwayFromZero) {
  const double u = std::ldexp(1.0, -40);
  struct Case {
    const char* name;
    double value, rounded;
  } cases[] = {
      {"exact", 1 + 2 * u, 1 + 2 * u},
      {"half above an even significand", 1 + u, 1 + 2 * u},  // ties to even would give 1
      {"half above an odd significand", 1 + 3 * u, 1 + 4 * u},
      {"below half", 1 + u - std::ldexp(1.0, -52), 1},
      {"above half", 1 + u + std::ldexp(1.0, -52), 1 + 2 * u},
      {"negative half", -(1 + u), -(1 + 2 * u)},
      {"negative below half", -(1 + u / 2), -1},
      {"half in [0.5, 1)", 0.75 + u / 2, 0.75 + u},
      {"half in [64, 128)", 96 + std::ldexp(1.0, -34), 96 + std::ldexp(1.0, -33)},
      {"half that carries into the next binade", std::ldexp(1.0, 40) - 0.5, std::ldexp(1.0, 40)},
      {"zero", 0.0, 0.0},
      {"a whole number", 98.0, 98.0},
      {"negative half that carries", -(std::ldexp(1.0, 40) - 0.5), -std::ldexp(1.0, 40)},
      {"half below an even significand, small", std::ldexp(1 + u, -1000), std::ldexp(1 + 2 * u, -1000)},
      {"the largest double", std::numeric_limits<double>::max(), HUGE_VAL},
      {"infinity", -HUGE_VAL, -HUGE_VAL},
      // Below the normal range: 2^-1074 · (2^13 + 2^12 + 1) has 14 significant bits, kept.
      {"subnormal", std::ldexp(8192.0 + 4096.0 + 1.0, -1074), std::ldexp(8192.0 + 4096.0 + 1.0, -1074)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RoundReal48(c.value), c.rounded);
  }
  EXPECT_TRUE(std::isnan(RoundReal48(std::nan(""))));
  EXPECT_TRUE(std::signbit(RoundReal48(-0.0)));
}

TEST(Real48, QuotientIsTheNearestFortyBitValue) {
  for (int16_t n = 1; n <= 1000; ++n) {
    SCOPED_TRACE("98 / " + std::to_string(n));
    const double q = Real48Quotient(n);
    int e = 0;
    const double fraction = std::frexp(q, &e);
    const double significand = std::ldexp(fraction, 40);
    ASSERT_EQ(significand, std::floor(significand)) << "more than 40 significant bits";
    // q = m · 2^E; nearest means |m·n − 98·2^−E| ≤ n / 2, a tie only with q above 98 / n.
    const auto m = static_cast<__int128>(significand);
    const int E = e - 40;
    ASSERT_LT(E, 0);
    const __int128 twice = 2 * m * n - (static_cast<__int128>(98) << (1 - E));
    const __int128 bound = n;
    EXPECT_LE(twice < 0 ? -twice : twice, bound);
    if (twice == -bound) ADD_FAILURE() << "a half rounded toward zero";
  }
  EXPECT_EQ(Real48Quotient(56), 1.75);
  EXPECT_EQ(Real48Quotient(98), 1.0);
}

// ---------------------------------------------------------------- stretched picture

// Scene 4's picture applied to `page` as the rows, row map and shifts put it.
void ExpectedStretched(std::vector<uint8_t>& page, const uint8_t* picture, int16_t wobbleIndex) {
  const int w = known::WobbleTable[wobbleIndex];
  const int rowCount = 2 * w + 98;
  const auto map = ExactRowMap(rowCount);
  int sway = wobbleIndex;
  for (int r = 0; r <= rowCount; ++r) {
    for (int c = 0; c < PictureWidth; ++c) {
      uint8_t& b = page[(50 - w + r) * PageWidth + c + 50 + known::WobbleTable[sway]];
      b = static_cast<uint8_t>(b - picture[map[r] * PictureWidth + c] / 2);
    }
    sway = sway == 399 ? 1 : sway + 1;
  }
}

TEST_F(Scenes, StretchedPictureSpansItsRowsAndFollowsTheWave) {
  struct Case {
    int value, firstRow, lastRow;
  } cases[] = {{0, 50, 148}, {30, 20, 178}, {-30, 80, 118}, {-21, 71, 127}, {21, 29, 169}};
  std::fill(picture_.begin(), picture_.begin() + PictureWidth * PictureHeight, 2);  // subtracts 1
  for (const Case& c : cases) {
    SCOPED_TRACE("WobbleTable value " + std::to_string(c.value));
    WobbleIndex = WobbleIndexOf(c.value);
    std::fill(work_.begin(), work_.end(), 100);
    BuildRowMap();
    DrawStretchedPicture();
    int sway = WobbleIndex;
    for (int row = 0; row < PageHeight; ++row) {
      const bool drawn = row >= c.firstRow && row <= c.lastRow;
      const int left = drawn ? 50 + known::WobbleTable[sway] : PageWidth;
      for (int column = 0; column < PageWidth; ++column) {
        const bool inside = drawn && column >= left && column < left + PictureWidth;
        ASSERT_EQ(work_[row * PageWidth + column], inside ? 99 : 100) << column << "," << row;
      }
      if (drawn) sway = sway == 399 ? 1 : sway + 1;
    }
  }
}

TEST_F(Scenes, StretchedPictureUnscaledIsThePictureRowForRow) {
  LoadPicture();
  WobbleIndex = 1;  // value 0
  std::fill(work_.begin(), work_.end(), 0);
  BuildRowMap();
  DrawStretchedPicture();
  // Rows 50..148; row r of the picture on screen row 50 + r, shifted by WobbleTable[1 + r].
  for (int r = 0; r < PictureHeight; ++r) {
    const int left = 50 + known::WobbleTable[1 + r];
    for (int c = 0; c < PictureWidth; ++c)
      ASSERT_EQ(work_[(50 + r) * PageWidth + left + c], static_cast<uint8_t>(-(picture_[r * PictureWidth + c] / 2)))
          << c << "," << r;
  }
}

TEST_F(Scenes, StretchedPictureMatchesForEveryIndexOfTheScene) {
  LoadPicture();
  std::vector<uint8_t> backdrop(PageBytes);
  for (int i = 0; i < PageBytes; ++i) backdrop[i] = static_cast<uint8_t>(241 + (i * 7) % 15);
  for (int16_t index = 1; index <= 399; index = static_cast<int16_t>(index + 2)) {
    SCOPED_TRACE("WobbleIndex " + std::to_string(index));
    work_ = backdrop;
    WorkPage = work_.data();
    std::vector<uint8_t> expected = backdrop;
    ExpectedStretched(expected, picture_.data(), index);
    WobbleIndex = index;
    BuildRowMap();
    DrawStretchedPicture();
    ASSERT_EQ(First(Differences(work_, expected)), "none");
  }
}

TEST_F(Scenes, RowSwayIndexGoesFrom399To1) {
  LoadPicture();
  // Entries 0 and 400 made conspicuous: a row shifted by them would show.
  WobbleTable[0] = -17;
  WobbleTable[400] = 17;
  for (int16_t index : {399, 397, 341, 331, 301}) {
    SCOPED_TRACE("WobbleIndex " + std::to_string(index));
    std::fill(work_.begin(), work_.end(), 0);
    std::vector<uint8_t> expected = work_;
    ExpectedStretched(expected, picture_.data(), index);
    WobbleIndex = index;
    BuildRowMap();
    DrawStretchedPicture();
    EXPECT_EQ(First(Differences(work_, expected)), "none");
    // The index after the last row: RowCount + 1 steps on from WobbleIndex over 1..399.
    EXPECT_EQ(RowSwayIndex, (index - 1 + RowCount + 1) % 399 + 1);
  }
}

// ------------------------------------------------------------------------ dot object

TEST_F(Scenes, LoadDotObjectDividesEveryStoredValueByTwentyAndAHalfOnce) {
  const auto duck = DuckFile();
  ASSERT_EQ(duck.size(), static_cast<size_t>(DotObjectBytes));
  const auto self = ReadBytes(OwnProgramPath());
  ASSERT_GT(self.size(), duck.size());
  ASSERT_TRUE(std::equal(duck.begin(), duck.end(), self.end() - DotObjectBytes)) << "the build appends the duck";
  std::memset(dots_.data(), 0x5A, DotObjectBytes);
  LoadDotObject();
  const auto expected = DividedOnce(StoredVertices(duck));
  for (int k = 0; k < VertexCount; ++k) {
    SCOPED_TRACE("vertex " + std::to_string(k + 1));
    EXPECT_TRUE(SameBits(dots_[k], expected[k])) << dots_[k].X << " " << expected[k].X;
  }
}

// Missing, short and damaged point clouds, and the program's own file reached when it was
// replaced, removed or started through the dynamic loader: tests/faults_point_cloud_test.cpp.

TEST_F(Scenes, RotationAtAngleZeroCopiesTheObject) {
  dots_ = DividedOnce(StoredVertices(DuckFile()));
  DotObject = dots_.data();
  std::fill(rotated_.begin(), rotated_.end(), Vertex{1e9f, 1e9f, 1e9f});
  RotateDotObject(0, 0, 0, 1);
  for (int k = 0; k < VertexCount; ++k) {
    SCOPED_TRACE("vertex " + std::to_string(k + 1));
    EXPECT_EQ(rotated_[k].X, dots_[k].X);
    EXPECT_EQ(rotated_[k].Y, dots_[k].Y);
    EXPECT_EQ(rotated_[k].Z, dots_[k].Z);
  }
}

// Rotations by known angles, worked out by hand from the three steps: about x, then z (when its
// angle is above 0), then y (likewise), each component rounded to single precision once. The
// tables hold the singles nearest to sin 1° = 0.017452405765652657, cos 1° = 0.9998477101325989,
// sin 30° = 0.5, cos 30° = 0.866025388240814208984375 and sin 45° = cos 45° =
// 0.707106769084930419921875 (SineTables.ExactValuesAtTheTellingDegrees); at 90°, 180°, 270° and
// 360° the rotations only swap and negate coordinates.
TEST_F(Scenes, RotationTurnsByKnownAnglesAndSkipsZeroAngles) {
  struct Case {
    int16_t ax, az, ay;
    Vertex v, expected;
    bool poisoned;  // entry 0 of both tables made wrong: only the x step may read it
  } cases[] = {
      {0, 0, 0, {3, 5, 7}, {3, 5, 7}, false},
      // sin 1° = 0.017452405765652657, cos 1° = 0.9998477101325989 as singles.
      {1, 1, 1, {3, 5, 7}, {3.037653923034668f, 4.928686141967773f, 7.034253120422363f}, false},
      {1, 0, 1, {3, 5, 7}, {3.1232142448425293f, 4.877071857452393f, 7.032759666442871f}, true},
      {1, 1, 0, {3, 5, 7}, {2.914426565170288f, 4.928686141967773f, 7.086195945739746f}, true},
      {359, 359, 359, {3, 5, 7}, {2.9678282737731934f, 5.068268299102783f, 6.964528560638428f}, false},
      {90, 0, 0, {3, 5, 7}, {3, -7, 5}, true},
      {270, 0, 0, {3, 5, 7}, {3, 7, -5}, true},
      {0, 90, 0, {3, 5, 7}, {-5, 3, 7}, false},
      {0, 0, 90, {3, 5, 7}, {7, 5, -3}, false},
      {90, 90, 90, {3, 5, 7}, {5, 3, -7}, false},
      {180, 180, 180, {3, 5, 7}, {3, 5, 7}, false},
      {360, 360, 360, {3, 5, 7}, {3, 5, 7}, false},
      {30, 0, 0, {3, 5, 7}, {3.0f, 0.830126941204071f, 8.562177658081055f}, true},
      {0, 30, 0, {3, 5, 7}, {0.09807616472244263f, 5.830126762390137f, 7.0f}, false},
      {0, 0, 30, {3, 5, 7}, {6.098076343536377f, 5.0f, 4.562177658081055f}, false},
      {30, 30, 30, {3, 5, 7}, {6.171633243560791f, 2.2189109325408936f, 6.323556900024414f}, false},
      {45, 45, 45, {3, 5, 7}, {8.207106590270996f, 1.121320366859436f, 3.7928929328918457f}, false},
      {60, 0, 30, {3, 5, 7}, {6.513139724731445f, -3.5621776580810547f, 5.281088352203369f}, true},
      {30, 30, 30, {-1.5f, 10.25f, -2.75f}, {-4.192427158355713f, 8.128284454345703f, 5.588339328765869f}, false},
      {45, 0, 0, {-1.5f, 10.25f, -2.75f}, {-1.5f, 9.192387580871582f, 5.303300857543945f}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ax) + "/" + std::to_string(c.az) + "/" + std::to_string(c.ay) +
                 (c.poisoned ? " poisoned" : ""));
    BuildSineTables();
    if (c.poisoned) {
      SineTable[0] = 0.5f;
      CosineTable[0] = 0.25f;
    }
    std::fill(dots_.begin(), dots_.end(), c.v);
    std::fill(rotated_.begin(), rotated_.end(), Vertex{1e9f, 1e9f, 1e9f});
    RotateDotObject(c.ax, c.az, c.ay, 1);
    for (int k = 0; k < VertexCount; ++k) {
      SCOPED_TRACE("vertex " + std::to_string(k + 1));
      ASSERT_EQ(rotated_[k].X, c.expected.X);
      ASSERT_EQ(rotated_[k].Y, c.expected.Y);
      ASSERT_EQ(rotated_[k].Z, c.expected.Z);
    }
  }
  // The rotation always starts from the object: a second call with other angles does not build
  // on the first.
  BuildSineTables();
  std::fill(dots_.begin(), dots_.end(), Vertex{3, 5, 7});
  RotateDotObject(90, 0, 0, 1);
  RotateDotObject(270, 0, 0, 1);
  EXPECT_EQ(rotated_[0].Y, 7.0f);
  EXPECT_EQ(rotated_[0].Z, -5.0f);
}

// Every rotated vertex put where no dot of it lands on the page.
void ParkAllVertices(std::vector<Vertex>& rotated) {
  std::fill(rotated.begin(), rotated.end(), Vertex{1000.0f, 0.0f, 0.0f});  // column −440
}

void ExpectDotsAt(const std::vector<uint8_t>& base, const std::vector<uint8_t>& page, int sx, int sy) {
  std::vector<uint8_t> expected = base;
  known::Glow(expected.data(), sx - 1, sy - 1);
  known::Glow(expected.data(), sx + 1, sy + 1);
  known::Glow(expected.data(), sx, sy);
  EXPECT_EQ(First(Differences(page, expected)), "none") << "dots expected about " << sx << "," << sy;
}

TEST_F(Scenes, ProjectionPlacesTheThreeDots) {
  struct Case {
    const char* name;
    int vertex;
    Vertex v;
    bool drawn;
    int sx, sy;
  } cases[] = {
      {"the worked example", 2, {10, -20, 50}, true, 193, 134},  // 2560 ÷ −350 = −7, −5120 ÷ −350 = 14
      {"mirrored", 2, {-10, 20, 50}, true, 207, 106},            // −2560 ÷ −350 = 7, 5120 ÷ −350 = −14
      {"the last drawn vertex", 269, {10, -20, 50}, true, 193, 134},
      {"origin, vertex 2", 2, {0, 0, 0}, true, 200, 120},
      {"origin, vertex 269", 269, {0, 0, 0}, true, 200, 120},
      {"vertex 1 never", 1, {0, 0, 0}, false, 0, 0},
      {"vertex 270 never", 270, {0, 0, 0}, false, 0, 0},
      {"vertex 1 never, anywhere", 1, {10, -20, 50}, false, 0, 0},
      {"vertex 270 never, anywhere", 270, {-10, 20, 50}, false, 0, 0},
      // px 349.5 rounds to 350 (even): 350 ÷ −350 = −1. Truncated it would stay at 200.
      {"px half to even, up", 2, {349.5f / 256, 0, 50}, true, 199, 120},
      // px 350.5 rounds to 350 (even): 350 ÷ −351 = 0. Away from zero it would be −1.
      {"px half to even, down", 2, {350.5f / 256, 0, 49}, true, 200, 120},
      // depth −350.5 rounds to −350 (even): 350 ÷ −350 = −1; away from zero −351 would give 0.
      {"depth half to even", 2, {350.0f / 256, 0, 49.5f}, true, 199, 120},
      // depth −351.5 rounds to −352 (even): 351 ÷ −352 = 0; truncated −351 would give −1.
      {"depth half to even, away", 2, {351.0f / 256, 0, 48.5f}, true, 200, 120},
      // Only the low 16 bits of the quotient are added: 65,546 → 10.
      {"quotient beyond 16 bits", 2, {-65546.0f / 256, 0, 399}, true, 210, 120},
      {"depth positive", 2, {0, 0, 401.5f}, true, 200, 120},  // depth 2
      {"depth -2", 2, {0, 0, 398.5f}, true, 200, 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParkAllVertices(rotated_);
    rotated_[c.vertex - 1] = c.v;
    std::fill(work_.begin(), work_.end(), 200);
    const std::vector<uint8_t> base = work_;
    ProjectDotObject(work_.data());
    if (c.drawn)
      ExpectDotsAt(base, work_, c.sx, c.sy);
    else
      EXPECT_EQ(First(Differences(work_, base)), "none");
  }
}

TEST_F(Scenes, ProjectionSkipsVerticesItCannotProject) {
  struct Case {
    const char* name;
    Vertex v;
  } cases[] = {
      {"depth exactly 0", {0, 0, 400}},        {"depth −0.25 rounds to 0", {0, 0, 399.75f}},
      {"depth 0.5 rounds to 0", {0, 0, 400.5f}}, {"depth −0.5 rounds to 0", {0, 0, 399.5f}},
      {"px beyond 32 bits", {1e7f, 0, 0}},      {"py beyond 32 bits", {0, -1e7f, 0}},
      {"both beyond, depth 0", {1e7f, 1e7f, 400}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParkAllVertices(rotated_);
    rotated_[1] = c.v;
    rotated_[2] = Vertex{0, 0, 0};  // the next vertex is still drawn
    std::fill(work_.begin(), work_.end(), 200);
    const std::vector<uint8_t> base = work_;
    ProjectDotObject(work_.data());
    ExpectDotsAt(base, work_, 200, 120);
  }
}

// ---------------------------------------------------------------- counters in a run

struct Sample {
  int scene;
  int16_t wobbleIndex, swayIndex, dotAngle, rowCount;
  int16_t centreX, centreY, depthOffset;
};

// The whole show, once, with the counters read at every presented frame: at the present a
// frame has been drawn with them and they have not moved on yet.
const std::vector<Sample>& RunSamples(std::vector<Vertex>* loaded = nullptr) {
  static std::vector<Sample> samples;
  static std::vector<Vertex> object;
  static bool done = false;
  if (!done) {
    done = true;
    platform::HeadlessOptions options;
    options.time = TimeOfDay{12, 0, 0, 0};
    options.echoStdout = false;
    const int code = platform::RunHeadless(options, &ProgramMain, nullptr, [](uint64_t, uint64_t) {
      if (object.empty() && DotObject) object.assign(DotObject, DotObject + VertexCount);
      samples.push_back(
          Sample{SceneNumber, WobbleIndex, SwayIndex, DotAngle, RowCount, CentreX, CentreY, DepthOffset});
    });
    EXPECT_EQ(code, 0);
  }
  if (loaded) *loaded = object;
  return samples;
}

std::vector<Sample> OfScene(int scene) {
  std::vector<Sample> out;
  for (const Sample& s : RunSamples())
    if (s.scene == scene) out.push_back(s);
  return out;
}

// A counter from `start` that goes to 1 once it has reached `limit`, else on by `step`.
std::vector<int> Cycle(int start, int step, int limit, size_t count) {
  std::vector<int> out;
  for (int v = start; out.size() < count; v = v >= limit ? 1 : v + step) out.push_back(v);
  return out;
}

TEST(SceneCounters, SceneTwoWobbleAndSwayIndices) {
  const auto frames = OfScene(2);
  ASSERT_GT(frames.size(), 800u);
  std::vector<int> wobble, sway;
  for (const Sample& s : frames) wobble.push_back(s.wobbleIndex), sway.push_back(s.swayIndex);
  EXPECT_EQ(wobble, Cycle(1, 1, 400, frames.size()));
  EXPECT_EQ(sway, Cycle(100, 3, 397, frames.size()));
  EXPECT_EQ((std::vector<int>(sway.begin(), sway.begin() + 3)), (std::vector<int>{100, 103, 106}));
  EXPECT_EQ((std::vector<int>(sway.begin() + 98, sway.begin() + 103)), (std::vector<int>{394, 397, 1, 4, 7}));
  EXPECT_EQ(*std::max_element(wobble.begin(), wobble.end()), 400);
  EXPECT_EQ(*std::min_element(wobble.begin(), wobble.end()), 1);
  EXPECT_EQ(std::count(sway.begin(), sway.end(), 400), 0);
  for (size_t i = 1; i < sway.size(); ++i) {
    if (sway[i - 1] == 394) {
      EXPECT_EQ(sway[i], 397);
    }
    if (sway[i - 1] == 397) {
      EXPECT_EQ(sway[i], 1);
    }
  }
}

TEST(SceneCounters, SceneThreeAngleAndProjection) {
  std::vector<Vertex> loaded;
  RunSamples(&loaded);
  const auto frames = OfScene(3);
  ASSERT_GT(frames.size(), 361u);
  std::vector<int> angle;
  for (const Sample& s : frames) {
    angle.push_back(s.dotAngle);
    EXPECT_EQ(s.centreX, 200);
    EXPECT_EQ(s.centreY, 120);
    EXPECT_EQ(s.depthOffset, -400);
  }
  EXPECT_EQ(angle, Cycle(1, 1, 360, frames.size()));
  EXPECT_EQ(angle[359], 360);
  EXPECT_EQ(angle[360], 1);
  // The start-up load read this program's own tail and divided it once.
  const auto expected = DividedOnce(StoredVertices(DuckFile()));
  ASSERT_EQ(loaded.size(), expected.size());
  EXPECT_EQ(std::memcmp(loaded.data(), expected.data(), DotObjectBytes), 0);
}

TEST(SceneCounters, SceneFourWobbleIndexTakesOddValues) {
  const auto frames = OfScene(4);
  ASSERT_GT(frames.size(), 401u);
  std::vector<int> wobble;
  for (const Sample& s : frames) {
    wobble.push_back(s.wobbleIndex);
    EXPECT_EQ(s.wobbleIndex % 2, 1);
    EXPECT_EQ(s.rowCount, 2 * known::WobbleTable[s.wobbleIndex] + 98);
  }
  EXPECT_EQ(wobble, Cycle(1, 2, 399, frames.size()));
  EXPECT_EQ(wobble[199], 399);
  EXPECT_EQ(wobble[200], 1);
}

// A vertex that is not a number cannot be projected either. Nothing in the show produces one
// (the load refuses such a cloud and the rotation of finite values stays finite), but skipping
// what cannot be projected (ProjectionSkipsVerticesItCannotProject) is the projection's own guard:
// a NaN depth would otherwise convert to 0 and divide by zero, a NaN x or y to an arbitrary
// 32-bit value.
class ProjectionGuard : public Scenes {};

TEST_F(ProjectionGuard, SkipsAVertexThatIsNotANumber) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    Vertex v;
  } cases[] = {{"z", {0, 0, nan}}, {"x", {nan, 0, 0}}, {"y", {0, nan, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParkAllVertices(rotated_);
    rotated_[1] = c.v;
    rotated_[2] = Vertex{0, 0, 0};
    std::fill(work_.begin(), work_.end(), 200);
    const std::vector<uint8_t> base = work_;
    ProjectDotObject(work_.data());
    ExpectDotsAt(base, work_, 200, 120);
  }
}

}  // namespace
}  // namespace retrace
