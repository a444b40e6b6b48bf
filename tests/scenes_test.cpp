// Scenes 2 to 4 piece by piece: the picture blit and its subtract-half rule, the lightning bolt,
// the row map with its 48-bit reals, the stretched rows, the point cloud's load, rotation and
// projection, and the counters that move them from frame to frame.
#include <gtest/gtest.h>

#include <spawn.h>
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

extern char** environ;

namespace retrace {
namespace {

// ------------------------------------------------------------------------------ files

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

bool WriteBytes(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

float LittleEndianFloat(const uint8_t* p) {
  const uint32_t bits = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                        static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  float v;
  std::memcpy(&v, &bits, 4);
  return v;
}

void PutFloat(std::vector<uint8_t>& bytes, size_t at, float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(bits >> (8 * i));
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

// ------------------------------------------------------------------ tail cases in a child

// LoadDotObject reads the file the system names as the running program. To hand it a missing,
// short or crafted file, a copy of this test program is started with RETRACE_TAIL_CASES set to
// a folder of cases: it deletes its own file, after which the system names the program
// "<path> (deleted)", and before each load it puts the case's file under that name (or none).
// For case i the folder holds caseI.in (the file) or caseI.none; the child writes the loaded
// DotObject bytes to caseI.out.
int RunTailCases(const std::string& dir) {
  const std::string self = OwnProgramPath();
  if (self.empty() || unlink(self.c_str()) != 0) return 10;
  const std::string named = OwnProgramPath();
  if (named.empty() || named == self) return 11;
  std::error_code ec;
  for (int i = 0;; ++i) {
    const std::string base = dir + "/case" + std::to_string(i);
    if (std::filesystem::exists(base + ".in")) {
      std::filesystem::copy_file(base + ".in", named, std::filesystem::copy_options::overwrite_existing, ec);
      if (ec) return 12;
    } else if (std::filesystem::exists(base + ".none")) {
      std::filesystem::remove(named, ec);
    } else {
      break;
    }
    std::vector<Vertex> object(VertexCount);
    std::memset(object.data(), 0xA5, DotObjectBytes);  // not a zero, not a duck
    DotObject = object.data();
    LoadDotObject();
    DotObject = nullptr;
    if (!WriteBytes(base + ".out", object.data(), DotObjectBytes)) return 13;
  }
  std::filesystem::remove(named, ec);
  return 0;
}

[[maybe_unused]] const bool tailCaseChild = [] {
  if (const char* dir = std::getenv("RETRACE_TAIL_CASES")) std::_Exit(RunTailCases(dir));
  return false;
}();

// Starts `program` with one more environment entry; returns its exit code, or -1.
int RunProgram(const std::string& program, const std::string& extraEnvironment) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(extraEnvironment);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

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
    if (WobbleTable[i] == value) return i;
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RoundReal48(c.value), c.rounded);
  }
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
  const int w = WobbleTable[wobbleIndex];
  const int rowCount = 2 * w + 98;
  const auto map = ExactRowMap(rowCount);
  int sway = wobbleIndex;
  for (int r = 0; r <= rowCount; ++r) {
    for (int c = 0; c < PictureWidth; ++c) {
      uint8_t& b = page[(50 - w + r) * PageWidth + c + 50 + WobbleTable[sway]];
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
      const int left = drawn ? 50 + WobbleTable[sway] : PageWidth;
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
    const int left = 50 + WobbleTable[1 + r];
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

TEST(DotObjectTail, MissingShortOrBadFilesLeaveTheObjectEmpty) {
  const auto duck = DuckFile();
  ASSERT_EQ(duck.size(), static_cast<size_t>(DotObjectBytes));
  // A cloud that is not the duck, so that a load of this program's own tail would show.
  std::vector<uint8_t> other(DotObjectBytes);
  for (int k = 0; k < VertexCount; ++k) {
    PutFloat(other, 12 * k, static_cast<float>(k * 7 - 900));
    PutFloat(other, 12 * k + 4, static_cast<float>(1500 - k * 11));
    PutFloat(other, 12 * k + 8, static_cast<float>(k) * 0.25f - 30.0f);
  }
  auto filled = [](float v) {
    std::vector<uint8_t> b(DotObjectBytes);
    for (int i = 0; i < DotObjectBytes / 4; ++i) PutFloat(b, 4 * i, v);
    return b;
  };
  auto withValue = [&](int vertex, int axis, float v) {
    std::vector<uint8_t> b = other;
    PutFloat(b, 12 * (vertex - 1) + 4 * axis, v);
    return b;
  };
  auto behind = [](std::vector<uint8_t> head, const std::vector<uint8_t>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    bool present;
    std::vector<uint8_t> file;
    bool loads;
  };
  const std::vector<Case> cases = {
      {"file cannot be opened", false, {}, false},
      {"empty file", true, {}, false},
      {"3,239 bytes", true, std::vector<uint8_t>(other.begin() + 1, other.end()), false},
      {"exactly 3,240 bytes", true, other, true},
      {"tail behind other bytes", true, behind(std::vector<uint8_t>(5000, 0x90), other), true},
      {"the stored extremes", true, behind(std::vector<uint8_t>(64, 1), filled(2133.0f)), true},
      {"all NaN", true, behind(std::vector<uint8_t>(64, 1), filled(nan)), false},
      {"all +inf", true, behind(std::vector<uint8_t>(64, 1), filled(inf)), false},
      {"all -inf", true, behind(std::vector<uint8_t>(64, 1), filled(-inf)), false},
      {"one NaN", true, withValue(135, 1, nan), false},
      {"one +inf in the last record", true, withValue(270, 2, inf), false},
      {"all 1e30", true, filled(1e30f), false},
      {"one value of -1e6", true, withValue(1, 0, -1e6f), false},
      {"largest float", true, withValue(2, 2, std::numeric_limits<float>::max()), false},
  };
  char folder[] = "/tmp/retrace-tail-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string dir = folder;
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{dir};
  const std::string program = dir + "/scenes_test_copy";
  std::filesystem::copy_file(OwnProgramPath(), program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string base = dir + "/case" + std::to_string(i);
    if (cases[i].present)
      ASSERT_TRUE(WriteBytes(base + ".in", cases[i].file.data(), cases[i].file.size()));
    else
      ASSERT_TRUE(WriteBytes(base + ".none", "", 0));
  }
  ASSERT_EQ(RunProgram(program, "RETRACE_TAIL_CASES=" + dir), 0);
  EXPECT_FALSE(std::filesystem::exists(program));  // the child really ran from its copy
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto out = ReadBytes(dir + "/case" + std::to_string(i) + ".out");
    ASSERT_EQ(out.size(), static_cast<size_t>(DotObjectBytes));
    if (cases[i].loads) {
      const auto tail = std::vector<uint8_t>(cases[i].file.end() - DotObjectBytes, cases[i].file.end());
      const auto expected = DividedOnce(StoredVertices(tail));
      EXPECT_EQ(std::memcmp(out.data(), expected.data(), DotObjectBytes), 0);
    } else {
      EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; })) << "not all zero";
    }
  }
}

// The rotation as the three steps describe it, in double precision.
Vertex Rotated(const Vertex& v, int ax, int az, int ay) {
  auto s = [](int a) { return static_cast<double>(SineTable[a]); };
  auto c = [](int a) { return static_cast<double>(CosineTable[a]); };
  Vertex r{v.X, static_cast<float>(c(ax) * v.Y - s(ax) * v.Z), static_cast<float>(s(ax) * v.Y + c(ax) * v.Z)};
  if (az > 0) r = {static_cast<float>(c(az) * r.X - s(az) * r.Y), static_cast<float>(s(az) * r.X + c(az) * r.Y), r.Z};
  if (ay > 0) r = {static_cast<float>(c(ay) * r.X + s(ay) * r.Z), r.Y, static_cast<float>(-s(ay) * r.X + c(ay) * r.Z)};
  return r;
}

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

TEST_F(Scenes, RotationFollowsTheTablesAndSkipsZeroAngles) {
  dots_ = DividedOnce(StoredVertices(DuckFile()));
  DotObject = dots_.data();
  struct Case {
    int16_t ax, az, ay;
    bool poisoned;  // entry 0 of both tables made wrong: only the x step may read it
  } cases[] = {
      {1, 1, 1, false},    {45, 45, 45, false},  {90, 90, 90, false}, {137, 137, 137, false},
      {180, 180, 180, false}, {270, 270, 270, false}, {359, 359, 359, false}, {360, 360, 360, false},
      {30, 0, 0, true},    {30, 45, 0, true},    {30, 0, 45, true},   {0, 0, 0, true},
      {0, 200, 300, true}, {30, 45, 60, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ax) + "/" + std::to_string(c.az) + "/" + std::to_string(c.ay) +
                 (c.poisoned ? " poisoned" : ""));
    BuildSineTables();
    if (c.poisoned) {
      SineTable[0] = 0.5f;
      CosineTable[0] = 0.25f;
    }
    RotateDotObject(c.ax, c.az, c.ay, 1);
    int wrong = 0;
    for (int k = 0; k < VertexCount; ++k) wrong += !SameBits(rotated_[k], Rotated(dots_[k], c.ax, c.az, c.ay));
    EXPECT_EQ(wrong, 0);
  }
}

// Every rotated vertex put where no dot of it lands on the page.
void ParkAllVertices(std::vector<Vertex>& rotated) {
  std::fill(rotated.begin(), rotated.end(), Vertex{1000.0f, 0.0f, 0.0f});  // column −440
}

void ExpectDotsAt(const std::vector<uint8_t>& base, const std::vector<uint8_t>& page, int sx, int sy) {
  std::vector<uint8_t> expected = base;
  GlowDot(static_cast<int16_t>(sx - 1), static_cast<int16_t>(sy - 1), expected.data());
  GlowDot(static_cast<int16_t>(sx + 1), static_cast<int16_t>(sy + 1), expected.data());
  GlowDot(static_cast<int16_t>(sx), static_cast<int16_t>(sy), expected.data());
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
  BuildWobbleTable();
  const auto frames = OfScene(4);
  ASSERT_GT(frames.size(), 401u);
  std::vector<int> wobble;
  for (const Sample& s : frames) {
    wobble.push_back(s.wobbleIndex);
    EXPECT_EQ(s.wobbleIndex % 2, 1);
    EXPECT_EQ(s.rowCount, 2 * WobbleTable[s.wobbleIndex] + 98);
  }
  EXPECT_EQ(wobble, Cycle(1, 2, 399, frames.size()));
  EXPECT_EQ(wobble[199], 399);
  EXPECT_EQ(wobble[200], 1);
}

// Last in the file: while it fails it ends the test program, when run whole, with SIGFPE.
class ProjectionGuard : public Scenes {};

// A vertex that is not a number cannot be projected either. Nothing in the show produces one
// (the load refuses such a cloud and the rotation of finite values stays finite), but skipping
// what cannot be projected (ProjectionSkipsVerticesItCannotProject) is the projection's own guard.
// FAILS at present: scenes/dot_object.cpp, ProjectDotObject, lets NaN past its test
// (`depthReal == 0.0 || std::fabs(depthReal) > 32767.0 || ...` is false for NaN); a NaN depth
// then converts to 0 and px / depth divides by zero (SIGFPE), a NaN x or y converts to an
// arbitrary 32-bit value (undefined behaviour). Expected: the vertex is skipped.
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
