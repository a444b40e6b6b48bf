// The icon builder on small pictures whose icons can be worked out by hand: the show's green
// ramp, the tile's corners, the skull's edges on whole pixels, the sharpening of the small
// sizes, and the pictures and sizes it refuses.
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/capture_process.hpp"
#include "tests/support/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using retrace::testing::RunCapture;
using retrace::testing::Scratch;

// Runs the real icon builder as a separate process on pictures made in memory, and judges it by
// its exit code, its error text and the PNG it leaves behind. Rix makes the input file, Build
// writes it to a scratch folder, starts the program and reads the result back through ReadPng, and
// the tests compare single pixels. The refusal test starts the program itself, because Build
// expects success. The path of the program is set when the tests are built.
const std::string Builder = RETRACE_ICON_BUILDER;

// A RIX3 file: the header, a grey palette, then the pixels.
std::string Rix(int width, int height, const std::vector<uint8_t>& pixels, const char* magic = "RIX3") {
  // Takes exactly four characters, so a magic passed in must have at least four.
  std::string bytes(magic, 4);
  bytes += static_cast<char>(width & 0xFF);
  bytes += static_cast<char>(width >> 8);
  bytes += static_cast<char>(height & 0xFF);
  bytes += static_cast<char>(height >> 8);
  bytes += '\xAF';
  bytes += '\0';
  // Palette entries run from 0 to 63 in steps of four indexes, three equal bytes each, 768 bytes
  // in all.
  for (int i = 0; i < 256; ++i) bytes += std::string(3, static_cast<char>(i / 4));
  // The pixel count is not compared with width and height, which lets the refusal test make files
  // that are too short or too long.
  bytes.append(pixels.begin(), pixels.end());
  return bytes;
}

// The cast comes before the multiplication so that the product is computed as size_t.
std::vector<uint8_t> Uniform(int width, int height, uint8_t level) {
  return std::vector<uint8_t>(static_cast<size_t>(width) * height, level);
}

// Pixels are stored row by row, four bytes each: in an icon 64 wide, (32, 3) starts at byte (3 *
// 64 + 32) * 4 = 896. At does not check its arguments, so the size has to be checked before it is
// called.
struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
  std::vector<int> At(int x, int y) const {
    const uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
};

// Gives an image of size 0 x 0 when the file is absent or unreadable, which the size assertions of
// the callers then report. The width and height are filled in only after the pixels have been
// read.
Image ReadPng(const fs::path& path) {
  Image image;
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str())) return image;
  // Must be set before the buffer is sized, since PNG_IMAGE_SIZE depends on the format; libpng
  // then converts whatever the file holds to four 8-bit channels.
  png.format = PNG_FORMAT_RGBA;
  image.rgba.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr)) return Image{};
  image.width = static_cast<int>(png.width);
  image.height = static_cast<int>(png.height);
  return image;
}

Image Build(const Scratch& scratch, const std::string& rix, int size) {
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
  // returns void.
  EXPECT_TRUE(retrace::testing::WriteAll(scratch / "picture.rix", rix));
  const auto run = RunCapture({(scratch / "picture.rix").string(), scratch.path().string(), std::to_string(size)},
                              scratch.path(), Builder);
  EXPECT_EQ(run.end.code, 0) << run.err;
  // The size is part of the output's name: a run for 64 is read from retrace-64.png.
  return ReadPng(scratch / ("retrace-" + std::to_string(size) + ".png"));
}

// Level 63 is the ramp's brightest green: 6-bit (31, 63, 31), 8-bit (125, 255, 125).
const std::vector<int> Bright = {125, 255, 125, 255};
// Black with full alpha is the tile itself; outside the rounded corners the expected pixel has
// alpha 0 as well.
const std::vector<int> Black = {0, 0, 0, 255};

TEST(IconBuilder, KnownPixels) {
  struct Case {
    const char* what;
    std::vector<uint8_t> pixels;  // an 8 x 8 picture
    int size;
    int x, y;
    std::vector<int> rgba;
  };
  // Rows 1 to 6 and columns 2 to 5 are lit. Scaled to 56 high, each picture pixel becomes 56 / 6 =
  // 9.33, so four columns take 37.33 and start at (64 - 37.33) / 2 = 13.33.
  std::vector<uint8_t> framed = Uniform(8, 8, 0);  // a lit 4 x 6 block inside a black surround
  for (int y = 1; y < 7; ++y)
    for (int x = 2; x < 6; ++x) framed[y * 8 + x] = 63;
  // The sharpened values are worked out in linear light. At a straight edge the 1-2-1 blur keeps
  // 3/4 of the pixel, so amount 1 adds 1/4: red 31/63 is 0.2068 linear, becomes 0.2585, and
  // encodes to 139. In a corner the blur keeps 9/16, which gives 148. Amount 0.6 adds 0.15 at an
  // edge, which gives 134. Green is already full and stays at 255.
  const std::vector<Case> cases = {
      // 64 pixels: the picture fills 56 x 56 from (4, 4); no sharpening.
      {"the middle of a bright picture", Uniform(8, 8, 63), 64, 32, 32, Bright},
      {"level 32: 6-bit (16, 32, 16)", Uniform(8, 8, 32), 64, 32, 32, {65, 130, 65, 255}},
      {"the skull's first column", Uniform(8, 8, 63), 64, 4, 32, Bright},
      {"left of the skull: the black tile", Uniform(8, 8, 63), 64, 3, 32, Black},
      {"the skull's top row", Uniform(8, 8, 63), 64, 32, 4, Bright},
      {"above the skull", Uniform(8, 8, 63), 64, 32, 3, Black},
      {"the last row", Uniform(8, 8, 63), 64, 32, 59, Bright},
      {"below it", Uniform(8, 8, 63), 64, 32, 60, Black},
      {"the tile's corner: transparent", Uniform(8, 8, 63), 64, 0, 0, {0, 0, 0, 0}},
      {"the tile's top edge: opaque", Uniform(8, 8, 63), 64, 32, 0, Black},
      // 16 pixels: 14 x 14 from (1, 1), an unsharp mask of amount 1 over a 1-2-1 blur.
      {"16: inside, the mask changes nothing", Uniform(8, 8, 63), 16, 8, 8, Bright},
      {"16: the left edge brightens (red 125 -> 139)", Uniform(8, 8, 63), 16, 1, 8, {139, 255, 139, 255}},
      {"16: the top-left corner more (148)", Uniform(8, 8, 63), 16, 1, 1, {148, 255, 148, 255}},
      {"16: outside stays black", Uniform(8, 8, 63), 16, 0, 8, {0, 0, 0, 255}},
      // 32 pixels: 28 x 28 from (2, 2), amount 0.6.
      {"32: the left edge (134)", Uniform(8, 8, 63), 32, 2, 16, {134, 255, 134, 255}},
      // Only the lit part of the picture is fitted: the 4 x 6 block becomes 56 high, 37.33 wide.
      {"framed: the block's middle", framed, 64, 32, 32, Bright},
      {"framed: its top row at 4", framed, 64, 32, 4, Bright},
      {"framed: above it", framed, 64, 32, 3, Black},
      {"framed: left of its 37.33 pixels from 13.33", framed, 64, 12, 32, Black},
      {"framed: pixel 13 two thirds lit, in linear light", framed, 64, 13, 32, {104, 213, 104, 255}},
  };
  for (const Case& c : cases) {
    Scratch scratch("retrace-icon");
    const Image icon = Build(scratch, Rix(8, 8, c.pixels), c.size);
    // Fatal, because At would index outside an empty or smaller image.
    ASSERT_EQ(icon.width, c.size) << c.what;
    ASSERT_EQ(icon.height, c.size) << c.what;
    EXPECT_EQ(icon.At(c.x, c.y), c.rgba) << c.what << " at (" << c.x << ", " << c.y << ")";
  }
}

TEST(IconBuilder, RoundedCornersAreSmooth) {
  Scratch scratch("retrace-icon");
  const Image icon = Build(scratch, Rix(8, 8, Uniform(8, 8, 63)), 64);
  // Radius 8 about (8, 8): pixel (2, 2) spans distances 7.07 to 8.49 from that centre, so part
  // of it is inside, as of (1, 3) (7.21 to 8.60); (1, 1) starts at 8.49, all outside.
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{2, 2}, {1, 3}, {61, 2}, {2, 61}, {61, 61}}) {
    // Only the alpha matters here. Coordinate 61 mirrors 2 (63 - 2), so all four corners are
    // covered.
    const int alpha = icon.At(x, y)[3];
    EXPECT_GT(alpha, 0) << x << "," << y;
    EXPECT_LT(alpha, 255) << x << "," << y;
  }
  // The outermost pixel of three corners, and (1, 1) with its mirror (62, 62), must be fully
  // transparent.
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{0, 0}, {1, 1}, {63, 0}, {0, 63}, {62, 62}})
    EXPECT_EQ(icon.At(x, y)[3], 0) << x << "," << y;
}

TEST(IconBuilder, RefusesBadPicturesAndSizes) {
  struct Case {
    const char* what;
    std::string rix;
    std::string size;
    int code;
    const char* message;
  };
  std::vector<uint8_t> tooBright = Uniform(8, 8, 63);
  // A single pixel one above the limit is enough for a refusal.
  tooBright[5] = 64;
  // The short file has 56 pixels and the long one 72 where 64 are declared. In "16px" the leading
  // digits alone would be an accepted size, so the whole argument has to be a number.
  const std::vector<Case> cases = {
      {"not RIX3", Rix(8, 8, Uniform(8, 8, 63), "RIX2"), "16", 1, "not a RIX3 picture"},
      {"short", Rix(8, 8, Uniform(8, 7, 63)), "16", 1, "the size does not match 8 x 8 pixels"},
      {"long", Rix(8, 8, Uniform(9, 8, 63)), "16", 1, "the size does not match 8 x 8 pixels"},
      {"a level above 63", Rix(8, 8, tooBright), "16", 1, "a grey level above 63"},
      {"only a header", "RIX3", "16", 1, "not a RIX3 picture"},
      {"size 7", Rix(8, 8, Uniform(8, 8, 63)), "7", 1, "bad icon size '7'"},
      {"size 1025", Rix(8, 8, Uniform(8, 8, 63)), "1025", 1, "bad icon size '1025'"},
      {"size 16px", Rix(8, 8, Uniform(8, 8, 63)), "16px", 1, "bad icon size '16px'"},
  };
  for (const Case& c : cases) {
    Scratch scratch("retrace-icon");
    ASSERT_TRUE(retrace::testing::WriteAll(scratch / "picture.rix", c.rix));
    const auto run = RunCapture({(scratch / "picture.rix").string(), scratch.path().string(), c.size},
                                scratch.path(), Builder);
    EXPECT_EQ(run.end.code, c.code) << c.what;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.what << ": " << run.err;
    // The picture must be the only file left, so a refused run leaves no partial icon.
    EXPECT_EQ(scratch.Names(), std::vector<std::string>{"picture.rix"}) << c.what << ": nothing written";
  }
  Scratch scratch("retrace-icon");
  const auto run = RunCapture({(scratch / "missing.rix").string(), scratch.path().string(), "16"}, scratch.path(), Builder);
  EXPECT_EQ(run.end.code, 1);
  EXPECT_NE(run.err.find("missing.rix: cannot open"), std::string::npos) << run.err;
  // A wrong number of arguments exits with 2, apart from the 1 of a picture or size that is
  // refused.
  EXPECT_EQ(RunCapture({"only-one-argument"}, scratch.path(), Builder).end.code, 2);
}

}  // namespace
