// Recording the show: the scaler the window and the captures share, the video the capture
// tool makes through ffmpeg (decoded back and compared with the raw frames and the WAV of the
// same run), the PNG images at a chosen size, and the ways the tool refuses to start.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/monitor/scaler.hpp"
#include "programs/retrace-capture/encoder_process.hpp"
#include "programs/retrace-capture/video.hpp"
#include "tests/support/known_answers.hpp"
#include "tests/support/scratch.hpp"

namespace retrace {
namespace {

namespace known = testing::known;

namespace fs = std::filesystem;
using platform::LayoutPicture;
using platform::PictureLayout;
using platform::ScalePicture;

constexpr uint64_t FrameNumerator = 359200, FrameDenominator = 25175000;
constexpr size_t RawBytes = 64000 + 768;

// ---- The scaler ------------------------------------------------------------------------------

TEST(VideoScaler, LayoutIsTheCentredFourByThreeRectangleWithTheIntegerEnlargement) {
  struct Case {
    int outW, outH, sourceH;
    PictureLayout expected;
  };
  const Case cases[] = {
      {1440, 1080, 200, {0, 0, 1440, 1080, 6}},    // 5.4 rounded up
      {1440, 1080, 400, {0, 0, 1440, 1080, 3}},    // the text screen
      {1920, 1080, 200, {240, 0, 1440, 1080, 6}},  // pillarbox
      {1000, 1000, 200, {0, 125, 1000, 750, 4}},   // letterbox
      {400, 300, 200, {0, 0, 400, 300, 2}},
      {960, 600, 200, {80, 0, 800, 600, 3}},       // exactly three times the height
      {321, 200, 200, {27, 0, 266, 200, 1}},       // 4:3 rounds the width down
      {3840, 2160, 200, {480, 0, 2880, 2160, 8}},  // the enlargement stops at 8
      {100, 50, 400, {17, 0, 66, 50, 1}},          // smaller than the screen: no enlargement
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.outW) + "x" + std::to_string(c.outH) + " from height " + std::to_string(c.sourceH));
    const PictureLayout l = LayoutPicture(c.outW, c.outH, c.sourceH);
    EXPECT_EQ(l.x, c.expected.x);
    EXPECT_EQ(l.y, c.expected.y);
    EXPECT_EQ(l.width, c.expected.width);
    EXPECT_EQ(l.height, c.expected.height);
    EXPECT_EQ(l.factor, c.expected.factor);
  }
}

std::vector<uint32_t> Noise(int w, int h, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<uint32_t> pixels(static_cast<size_t>(w) * static_cast<size_t>(h));
  for (uint32_t& p : pixels) p = random() & 0xFFFFFF;
  return pixels;
}

uint32_t At(const std::vector<uint8_t>& rgb, int width, int x, int y) {
  const uint8_t* p = &rgb[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3];
  return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}

TEST(VideoScaler, AnIntegerMultipleIsPureNearestNeighbour) {
  struct Case {
    int sourceW, sourceH, times;
  };
  for (const Case c : {Case{320, 200, 1}, Case{320, 200, 2}, Case{320, 200, 3}, Case{640, 400, 2}, Case{33, 7, 5}}) {
    SCOPED_TRACE(std::to_string(c.sourceW) + "x" + std::to_string(c.sourceH) + " times " + std::to_string(c.times));
    const std::vector<uint32_t> source = Noise(c.sourceW, c.sourceH, 7);
    const int w = c.sourceW * c.times, h = c.sourceH * c.times;
    std::vector<uint8_t> out(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
    ScalePicture(source.data(), c.sourceW, c.sourceH, PictureLayout{0, 0, w, h, c.times}, out.data(), w, h);
    int wrong = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        wrong += At(out, w, x, y) != source[static_cast<size_t>(y / c.times * c.sourceW + x / c.times)];
    EXPECT_EQ(wrong, 0);
  }
}

TEST(VideoScaler, AFlatColourStaysFlatAndTheBordersAreBlack) {
  const uint32_t colour = 0x2A80F3;
  const std::pair<int, int> sizes[] = {{1440, 1080}, {400, 300}, {1366, 768}, {3840, 2160}, {1000, 1000}};
  for (const auto& [w, h] : sizes) {
    for (const int sourceH : {200, 400}) {
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " from height " + std::to_string(sourceH));
      const int sourceW = sourceH * 8 / 5;
      const std::vector<uint32_t> source(static_cast<size_t>(sourceW) * static_cast<size_t>(sourceH), colour);
      const PictureLayout l = LayoutPicture(w, h, sourceH);
      std::vector<uint8_t> out(static_cast<size_t>(w) * static_cast<size_t>(h) * 3, 0x55);
      ScalePicture(source.data(), sourceW, sourceH, l, out.data(), w, h);
      int inside = 0, outside = 0;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const bool in = x >= l.x && x < l.x + l.width && y >= l.y && y < l.y + l.height;
          (in ? inside : outside) += At(out, w, x, y) != (in ? colour : 0u);
        }
      EXPECT_EQ(inside, 0) << "pixels off the colour inside";
      EXPECT_EQ(outside, 0) << "pixels not black outside";
    }
  }
}

TEST(VideoScaler, SamplesAtTexelCentresAsLinearFilteringDoes) {
  // Black and white, stretched to four pixels: sample points at 0.25, 0.75, 1.25, 1.75 texels
  // from the left edge, i.e. -0.25, 0.25, 0.75, 1.25 from the first centre; clamped at the edges.
  const uint32_t source[2] = {0x000000, 0xFFFFFF};
  std::vector<uint8_t> out(4 * 3);
  ScalePicture(source, 2, 1, PictureLayout{0, 0, 4, 1, 1}, out.data(), 4, 1);
  EXPECT_EQ(At(out, 4, 0, 0), 0x000000u);
  EXPECT_EQ(At(out, 4, 1, 0), 0x404040u);  // 255 / 4 = 63.75
  EXPECT_EQ(At(out, 4, 2, 0), 0xBFBFBFu);  // 255 × 3 / 4 = 191.25
  EXPECT_EQ(At(out, 4, 3, 0), 0xFFFFFFu);

  // With an enlargement by 2 first the blend is narrower: 4 texels onto 4 pixels is a copy.
  ScalePicture(source, 2, 1, PictureLayout{0, 0, 4, 1, 2}, out.data(), 4, 1);
  EXPECT_EQ(At(out, 4, 1, 0), 0x000000u);
  EXPECT_EQ(At(out, 4, 2, 0), 0xFFFFFFu);
}

// Taps worked out by hand: output pixel i samples the texture at texel (i + 0.5) · texels / size
// − 0.5, between the two texels about it, the weight of the second rounded to 256ths; edges
// clamp. Each row is filtered across first, then down, and rounded once.
TEST(VideoScaler, BlendsWithWeightsRoundedToTwoHundredFiftySixths) {
  struct Case {
    const char* name;
    std::vector<uint32_t> source;
    int sourceW, sourceH;
    PictureLayout layout;
    std::vector<uint32_t> expected;  // row by row
  };
  const Case cases[] = {
      // Sample points -0.3, 0.1, 0.5, 0.9, 1.3: weights 0 (clamped), 26 (25.6), 128, 230 (230.4), 0.
      // 255 · 26 / 256 = 25.9 gives 26, 255 · 230 / 256 = 229.1 gives 229.
      {"2 to 5 across", {0x000000, 0xFFFFFF}, 2, 1, {0, 0, 5, 1, 1}, {0x000000, 0x1A1A1A, 0x808080, 0xE5E5E5, 0xFFFFFF}},
      // Doubled first: 4 texels, sample points -1/6, 1/2, 7/6, 11/6, 5/2, 19/6; only texels 1 and
      // 2 belong to different pixels: weights 43 (42.7) and 213 (213.3).
      {"2 to 6 across, doubled first", {0x000000, 0xFFFFFF}, 2, 1, {0, 0, 6, 1, 2},
       {0x000000, 0x000000, 0x2B2B2B, 0xD4D4D4, 0xFFFFFF, 0xFFFFFF}},
      // Both ways at once, each channel its own: the weights 26, 128, 230 across and down.
      {"2 x 2 to 5 x 5", {0x000000, 0xFF8040, 0x804020, 0xFFFFFF}, 2, 2, {0, 0, 5, 5, 1},
       {0x000000, 0x1A0D07, 0x804020, 0xE5733A, 0xFF8040,  //
        0x0D0703, 0x26140B, 0x864A2B, 0xE67F4B, 0xFF8D53,  //
        0x402010, 0x53301F, 0xA07058, 0xECAF91, 0xFFC0A0,  //
        0x733A1D, 0x814C32, 0xB99684, 0xF1DFD7, 0xFFF2EC,  //
        0x804020, 0x8D5337, 0xC0A090, 0xF2ECE8, 0xFFFFFF}},
      // Five columns a source pixel, filled as runs: sample points across -0.4, -0.2, 0, 0.2, 0.4,
      // 0.6, 0.8, 1, 1.2, 1.4, weights 51, 102, 154, 205 between the two; down the weights 26,
      // 128, 230 of the 5-row case. Blended both ways the four products are summed and rounded
      // once: the middle row's 0x19 is 255 · 51 · 128 / 65536 = 25.4 (rounding across first
      // would give 26).
      {"2 x 2 to 10 x 5, runs", {0x000000, 0xFF8040, 0x000000, 0x000000}, 2, 2, {0, 0, 10, 5, 1},
       {0x000000, 0x000000, 0x000000, 0x331A0D, 0x66331A, 0x994D27, 0xCC6733, 0xFF8040, 0xFF8040, 0xFF8040,  //
        0x000000, 0x000000, 0x000000, 0x2E170B, 0x5B2E17, 0x8A4523, 0xB75C2E, 0xE5733A, 0xE5733A, 0xE5733A,  //
        0x000000, 0x000000, 0x000000, 0x190D06, 0x331A0D, 0x4D2713, 0x66331A, 0x804020, 0x804020, 0x804020,  //
        0x000000, 0x000000, 0x000000, 0x050301, 0x0A0503, 0x100804, 0x150A05, 0x1A0D07, 0x1A0D07, 0x1A0D07,  //
        0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000, 0x000000}},
      // Placed inside a larger output: black around it.
      {"2 x 1 to 5 x 1 at column 2 of 8 x 3", {0x000000, 0xFFFFFF}, 2, 1, {2, 1, 5, 1, 1},
       {0, 0, 0, 0, 0, 0, 0, 0,  //
        0, 0, 0x000000, 0x1A1A1A, 0x808080, 0xE5E5E5, 0xFFFFFF, 0,  //
        0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int w = c.layout.x == 0 ? c.layout.width : 8, h = c.layout.y == 0 ? c.layout.height : 3;
    std::vector<uint8_t> out(static_cast<size_t>(w) * static_cast<size_t>(h) * 3, 0x55);
    ScalePicture(c.source.data(), c.sourceW, c.sourceH, c.layout, out.data(), w, h);
    std::vector<uint32_t> got;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) got.push_back(At(out, w, x, y));
    EXPECT_EQ(got, c.expected);
    // The window's 32-bit surface gets the same colours.
    std::vector<uint32_t> xrgb(static_cast<size_t>(w) * static_cast<size_t>(h), 0x12345678);
    platform::ScalePictureXrgb(c.source.data(), c.sourceW, c.sourceH, c.layout, xrgb.data(), w, h,
                               static_cast<size_t>(w) * 4);
    EXPECT_EQ(xrgb, c.expected);
  }
}

// ---- What ffmpeg said of a failure ----------------------------------------------------------

TEST(VideoEncoder, TheFailureLineIsTheLastOneOrTheCauseBeforeAnEmptyReason) {
  struct Case {
    const char* messages;
    const char* line;
  } cases[] = {
      {"", ""},
      {"\n\n", ""},
      {"Unknown encoder 'libx264'\n", "Unknown encoder 'libx264'"},
      {"first line\nfake encoder: refused\n", "fake encoder: refused"},
      {"first line\r\nlast line\r\n", "last line"},
      {"no newline at the end\nlast", "last"},
      {"the cause\nthe last\n\n\n", "the last"},
      // ffmpeg 5.1 on a full file system: the last line leaves its reason empty.
      {"Could not write header for output file #0 (incorrect codec parameters ?): No space left on device\n"
       "Error initializing output stream 0:0 -- \n",
       "Could not write header for output file #0 (incorrect codec parameters ?): No space left on device"},
      {"the cause\nError initializing output stream 0:0 --\n", "the cause"},
      // Alone, such a line is all there is; a reason after the dashes is the line itself.
      {"Error initializing output stream 0:0 -- \n", "Error initializing output stream 0:0 -- "},
      {"before\nError initializing output stream 0:0 -- Error while opening encoder\n",
       "Error initializing output stream 0:0 -- Error while opening encoder"},
  };
  for (const Case& c : cases) EXPECT_EQ(capture::FailureLine(c.messages), c.line) << c.messages;
}

// ---- The H.264 pictures' pixel format ---------------------------------------------------------

// BT.709 in limited range, worked out by hand: Y' = 16 + 219 (0.2126 R + 0.7152 G + 0.0722 B) / 255,
// Cb = 128 + 224 (B - Y'₀) / (1.8556 · 255), Cr = 128 + 224 (R - Y'₀) / (1.5748 · 255) with Y'₀ the
// weighted sum, each chroma sample from the mean of its 2 x 2 pixels, rounded to nearest.
TEST(VideoPixels, RgbBecomesBt709LimitedRangeFourTwoZero) {
  struct Case {
    const char* name;
    uint8_t pixels[4][3];  // top left, top right, bottom left, bottom right
    uint8_t y[4], cb, cr;
  } cases[] = {
      {"black", {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, {16, 16, 16, 16}, 128, 128},
      {"white", {{255, 255, 255}, {255, 255, 255}, {255, 255, 255}, {255, 255, 255}}, {235, 235, 235, 235}, 128, 128},
      {"grey 128", {{128, 128, 128}, {128, 128, 128}, {128, 128, 128}, {128, 128, 128}}, {126, 126, 126, 126}, 128, 128},
      {"red", {{255, 0, 0}, {255, 0, 0}, {255, 0, 0}, {255, 0, 0}}, {63, 63, 63, 63}, 102, 240},
      {"green", {{0, 255, 0}, {0, 255, 0}, {0, 255, 0}, {0, 255, 0}}, {173, 173, 173, 173}, 42, 26},
      {"blue", {{0, 0, 255}, {0, 0, 255}, {0, 0, 255}, {0, 0, 255}}, {32, 32, 32, 32}, 240, 118},
      // The setup screen's blue: Y' 26.54, Cb 202.67, Cr 121.15.
      {"blue 170", {{0, 0, 170}, {0, 0, 170}, {0, 0, 170}, {0, 0, 170}}, {27, 27, 27, 27}, 203, 121},
      // One red pixel among black ones: a quarter of red's chroma, 121.58 and 156.
      {"red and black", {{255, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, {63, 16, 16, 16}, 122, 156},
      {"white and black", {{255, 255, 255}, {0, 0, 0}, {255, 255, 255}, {0, 0, 0}}, {235, 16, 235, 16}, 128, 128},
  };
  // All cases side by side in one picture 2 rows high, and again in a second band below.
  constexpr int N = sizeof cases / sizeof cases[0];
  constexpr int W = 2 * N, H = 4;
  std::vector<uint8_t> rgb(W * H * 3);
  for (int band = 0; band < 2; ++band)
    for (int i = 0; i < N; ++i)
      for (int p = 0; p < 4; ++p)
        std::memcpy(&rgb[((2 * band + p / 2) * W + 2 * i + p % 2) * 3], cases[i].pixels[p], 3);
  std::vector<uint8_t> planes(W * H * 3 / 2, 0xEE);
  capture::RgbToYuv420(rgb.data(), W, H, 0, 2, planes.data());
  capture::RgbToYuv420(rgb.data(), W, H, 2, 4, planes.data());
  const uint8_t* cb = planes.data() + W * H;
  const uint8_t* cr = cb + (W / 2) * (H / 2);
  for (int band = 0; band < 2; ++band)
    for (int i = 0; i < N; ++i) {
      SCOPED_TRACE(std::string(cases[i].name) + (band ? ", lower band" : ""));
      for (int p = 0; p < 4; ++p) EXPECT_EQ(planes[(2 * band + p / 2) * W + 2 * i + p % 2], cases[i].y[p]) << p;
      EXPECT_EQ(cb[band * (W / 2) + i], cases[i].cb);
      EXPECT_EQ(cr[band * (W / 2) + i], cases[i].cr);
    }
}

// ---- Running the tool ------------------------------------------------------------------------

struct Result {
  int code = -1;
  std::string out, err;
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the capture tool without a shell; `path` replaces PATH when given.
Result Capture(const std::vector<std::string>& arguments, const fs::path& dir, const char* path = nullptr) {
  const fs::path out = dir / "tool.out", err = dir / "tool.err";
  std::vector<std::string> args{std::string(RETRACE_BINARY_DIR) + "/retrace-capture"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr)) _exit(126);
    if (path) setenv("PATH", path, 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  Result r;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.code = WEXITSTATUS(status);
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  fs::remove(out);
  fs::remove(err);
  return r;
}

std::string FindFfmpeg() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / "ffmpeg";
    if (access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate)) return candidate.string();
  }
  return {};
}

// Runs ffmpeg (or ffprobe beside it) with `arguments`; true when it succeeded.
bool RunProgram(const std::string& program, std::vector<std::string> arguments, const fs::path& output = {}) {
  arguments.insert(arguments.begin(), program);
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (!output.empty() && !std::freopen(output.c_str(), "w", stdout)) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

size_t Lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// Checks a raw frame (frame buffer, then the 6-bit DAC) fitted into `rgb` (`w` × `h`) at the
// 4:3 rectangle (x0, y0, pw, ph), without working out the filter: black outside the rectangle;
// inside, each channel of each pixel lies between the least and the greatest of the source
// pixels about its centre (3 × 3), and equals them where they are all one colour. Source colours
// go through the DAC's known 8-bit values. Returns "" or the first fault.
std::string CheckFitted(const std::string& raw, const uint8_t* rgb, int w, int h, int x0, int y0, int pw, int ph,
                        int* flat = nullptr) {
  const auto* frame = reinterpret_cast<const uint8_t*>(raw.data());
  const uint8_t* dac = frame + 64000;
  auto source = [&](int sx, int sy, int channel) {
    sx = std::clamp(sx, 0, 319);
    sy = std::clamp(sy, 0, 199);
    return static_cast<int>(known::DacTo8Bit[dac[3 * frame[sy * 320 + sx] + channel] & 0x3F]);
  };
  int flats = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = &rgb[(static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 3];
      const std::string at = "(" + std::to_string(x) + "," + std::to_string(y) + ")";
      if (x < x0 || x >= x0 + pw || y < y0 || y >= y0 + ph) {
        if (p[0] || p[1] || p[2]) return "not black outside the picture at " + at;
        continue;
      }
      const double cx = (x - x0 + 0.5) * 320.0 / pw, cy = (y - y0 + 0.5) * 200.0 / ph;
      const int sx = static_cast<int>(std::floor(cx)), sy = static_cast<int>(std::floor(cy));
      bool same = true;
      for (int channel = 0; channel < 3; ++channel) {
        int lo = 255, hi = 0;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            const int v = source(sx + dx, sy + dy, channel);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
          }
        same = same && lo == hi;
        if (p[channel] < lo || p[channel] > hi)
          return "channel " + std::to_string(channel) + " at " + at + " is " + std::to_string(p[channel]) +
                 ", outside " + std::to_string(lo) + ".." + std::to_string(hi);
      }
      flats += same;
    }
  if (flat) *flat = flats;
  return {};
}

bool ReadPng(const fs::path& path, int& w, int& h, std::vector<uint8_t>& rgb) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  bool ok = false;
  if (!setjmp(png_jmpbuf(png))) {
    png_init_io(png, f);
    png_read_info(png, info);
    w = static_cast<int>(png_get_image_width(png, info));
    h = static_cast<int>(png_get_image_height(png, info));
    if (png_get_color_type(png, info) == PNG_COLOR_TYPE_RGB && png_get_bit_depth(png, info) == 8) {
      rgb.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
      for (int y = 0; y < h; ++y) png_read_row(png, &rgb[static_cast<size_t>(y) * static_cast<size_t>(w) * 3], nullptr);
      ok = true;
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return ok;
}

std::string PngName(size_t k) {
  char name[32];
  std::snprintf(name, sizeof name, "%06zu.png", k);
  return name;
}

std::string RawName(size_t k) {
  char name[32];
  std::snprintf(name, sizeof name, "%06zu.raw", k);
  return name;
}

TEST(VideoCapture, LosslessVideoIsTheScaledFramesAndTheWavWithTheTextScreensHeld) {
  const std::string ffmpeg = FindFfmpeg();
  if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed";
  testing::Scratch tmp("retrace-video");
  const fs::path& d = tmp.path();
  fs::create_directory(d / "raw");
  constexpr int W = 400, H = 300;
  constexpr double HoldSeconds = 0.5;
  fs::create_directory(d / "png");
  const Result r = Capture({"--time", "12:00:00.00", "--until-position", "1", "--video", (d / "run.mkv").string(),
                            "--lossless", "--size", "400x300", "--hold-text", "0.5", "--raw", (d / "raw").string(),
                            "--png", (d / "png").string(), "--wav", (d / "run.wav").string()},
                           d);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");  // no terminal, no progress line
  // Only the finished files remain.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"png", "raw", "run.mkv", "run.wav"}));

  ASSERT_TRUE(RunProgram(ffmpeg, {"-v", "error", "-i", (d / "run.mkv").string(), "-map", "0:v", "-f", "rawvideo",
                                  "-pix_fmt", "rgb24", "-y", (d / "video.rgb").string()}));
  ASSERT_TRUE(RunProgram(ffmpeg, {"-v", "error", "-i", (d / "run.mkv").string(), "-map", "0:a", "-f", "s16le", "-y",
                                  (d / "audio.pcm").string()}));
  const std::string video = ReadFile(d / "video.rgb");
  const std::string audio = ReadFile(d / "audio.pcm");
  const std::string wav = ReadFile(d / "run.wav");
  ASSERT_GT(wav.size(), 44u);
  // The samples are the WAV's at the WAV's rate (the same samples at another rate would play
  // out of step with the pictures).
  const std::string ffprobe = (fs::path(ffmpeg).parent_path() / "ffprobe").string();
  if (access(ffprobe.c_str(), X_OK) == 0) {
    ASSERT_TRUE(RunProgram(ffprobe,
                           {"-v", "error", "-select_streams", "a", "-show_entries", "stream=codec_name,sample_rate,channels",
                            "-of", "default=noprint_wrappers=1", (d / "run.mkv").string()},
                           d / "probe.txt"));
    EXPECT_EQ(ReadFile(d / "probe.txt"), "codec_name=flac\nsample_rate=44100\nchannels=2\n");
  }
  const std::string samples = wav.substr(44);

  size_t frames = 0;
  while (fs::exists(d / "raw" / RawName(frames + 1))) ++frames;
  const size_t hold = static_cast<size_t>(std::llround(HoldSeconds * FrameDenominator / FrameNumerator));
  const size_t frameBytes = static_cast<size_t>(W) * H * 3;
  ASSERT_GT(frames, 300u);  // position 0 lasts several seconds
  ASSERT_EQ(video.size() % frameBytes, 0u);
  ASSERT_EQ(video.size() / frameBytes, hold + frames + hold);
  auto videoFrame = [&](size_t i) { return std::string_view(video).substr(i * frameBytes, frameBytes); };

  // The show: video frame k is the picture of raw frame k at that size, as the PNG image shows
  // it; a few of them are checked against the raw frame itself.
  size_t different = 0;
  for (size_t k = 1; k <= frames; ++k) {
    int w = 0, h = 0;
    std::vector<uint8_t> png;
    ASSERT_TRUE(ReadPng(d / "png" / PngName(k), w, h, png)) << k;
    ASSERT_EQ(w, W);
    ASSERT_EQ(h, H);
    if (videoFrame(hold + k - 1) != std::string_view(reinterpret_cast<const char*>(png.data()), png.size())) {
      if (++different <= 3) ADD_FAILURE() << "video frame " << hold + k << " is not frame " << k;
    }
    if (k == 1 || k == 2 || k == frames) {
      int flat = 0;
      EXPECT_EQ(CheckFitted(ReadFile(d / "raw" / RawName(k)), png.data(), W, H, 0, 0, W, H, &flat), "") << k;
      // Frame 1 is the web on black: there most colours are checked exactly.
      if (k == 1) {
        EXPECT_GT(flat, 100000) << "pixels whose colour is checked exactly";
      }
    }
  }
  EXPECT_EQ(different, 0u);

  // The setup screen before it, still; inside the box, away from the text, its blue.
  const std::string_view setup = videoFrame(0);
  for (size_t i = 1; i < hold; ++i) EXPECT_EQ(videoFrame(i), setup) << "setup hold frame " << i;
  const size_t inBox = (static_cast<size_t>(7 * 16 + 8) * H / 400 * W + (12 * 8 + 4) * W / 640) * 3;
  EXPECT_EQ(setup.substr(inBox, 3), std::string_view("\x00\x00\xAA", 3));
  // The credits after it: grey text on black, the cursor blinking (on for the first 267 ms).
  const std::string_view creditsOn = videoFrame(hold + frames), creditsOff = videoFrame(hold + frames + hold - 1);
  EXPECT_NE(creditsOn, creditsOff);
  EXPECT_NE(creditsOn.find("\xAA\xAA\xAA"), std::string_view::npos);
  // Frame i of the hold is i · 14.27 ms in: the cursor is on for frames 0..18 (up to 256.8 ms)
  // and off for frames 19..34 (271.1 ms to 485.1 ms).
  ASSERT_EQ(hold, 35u);
  for (size_t i = 0; i < hold; ++i)
    EXPECT_TRUE(videoFrame(hold + frames + i) == (i <= 18 ? creditsOn : creditsOff)) << "credits hold frame " << i;

  // The sound: silence for the setup screen, the WAV sample for sample, silence to the end.
  const size_t lead = hold * FrameNumerator * 44100 / FrameDenominator;
  const size_t total = (hold + frames + hold) * FrameNumerator * 44100 / FrameDenominator;
  ASSERT_EQ(audio.size(), total * 4);
  EXPECT_EQ(audio.substr(0, lead * 4), std::string(lead * 4, '\0'));
  EXPECT_TRUE(audio.compare(lead * 4, samples.size(), samples) == 0) << "the song differs from the WAV";
  const size_t after = lead * 4 + samples.size();
  ASSERT_LE(after, audio.size());
  EXPECT_EQ(audio.substr(after), std::string(audio.size() - after, '\0'));
  // The show's sound is exactly the frames' share of samples.
  EXPECT_EQ(samples.size() / 4, frames * FrameNumerator * 44100 / FrameDenominator);
}

TEST(VideoCapture, Mp4HasTheDisplayFrameRateSquarePixelsAndBothStreams) {
  const std::string ffmpeg = FindFfmpeg();
  if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string ffprobe = (fs::path(ffmpeg).parent_path() / "ffprobe").string();
  if (access(ffprobe.c_str(), X_OK) != 0) GTEST_SKIP() << "ffprobe is not installed";
  testing::Scratch tmp("retrace-video");
  const fs::path& d = tmp.path();
  const Result r = Capture({"--time", "12:00:00.00", "--seconds", "0.5", "--hold-text", "0", "--size", "400x300",
                            "--video", (d / "short.mp4").string()},
                           d);
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(RunProgram(ffprobe,
                         {"-v", "error", "-count_frames", "-show_entries",
                          "stream=codec_name,width,height,sample_aspect_ratio,r_frame_rate,nb_read_frames,sample_rate,"
                          "channels",
                          "-of", "default=noprint_wrappers=1", (d / "short.mp4").string()},
                         d / "probe.txt"));
  const std::string probe = ReadFile(d / "probe.txt");
  for (const char* line : {"codec_name=h264", "width=400", "height=300", "sample_aspect_ratio=1:1",
                           "r_frame_rate=125875/1796", "codec_name=aac", "sample_rate=44100", "channels=2"})
    EXPECT_NE(probe.find(std::string(line) + "\n"), std::string::npos) << line << " not in\n" << probe;
  // Esc is held from tick 35 on: the scenes end one after the other, a frame each.
  const size_t frames = probe.find("nb_read_frames=");
  ASSERT_NE(frames, std::string::npos);
  EXPECT_GE(std::stoul(probe.substr(frames + 15)), 35u);
  EXPECT_LE(std::stoul(probe.substr(frames + 15)), 40u);
}

// The H.264 video's colours as a player shows them: ffmpeg decodes it to RGB by its tags
// (BT.709, limited range), and the RGB frames are the lossless video of the same run (which is
// the PNG images, as the test above shows, and holds the text screens too). Wherever a frame
// is one colour over 9 x 9 pixels, so that neither the chroma's quarter resolution nor the
// coding of edges comes in, its channels are those of the RGB frame within 2: every pixel of
// the setup screen's blue, and all but a few of the rest, which inter-frame coding may leave
// further off for a frame.
TEST(VideoCapture, Mp4ColoursAreThoseOfTheRgbFramesWithinTwo) {
  const std::string ffmpeg = FindFfmpeg();
  if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string ffprobe = (fs::path(ffmpeg).parent_path() / "ffprobe").string();
  if (access(ffprobe.c_str(), X_OK) != 0) GTEST_SKIP() << "ffprobe is not installed";
  testing::Scratch tmp("retrace-video");
  const fs::path& d = tmp.path();
  constexpr int W = 400, H = 300;
  // The setup screen held, two seconds of the web's colours on black, the credits held.
  for (const char* name : {"run.mp4", "run.mkv"}) {
    std::vector<std::string> arguments{"--time",     "12:00:00.00", "--seconds", "2", "--hold-text", "0.3",
                                       "--size",     "400x300",     "--video",   (d / name).string()};
    if (std::string(name) == "run.mkv") arguments.push_back("--lossless");
    const Result r = Capture(arguments, d);
    ASSERT_EQ(r.code, 0) << r.err;
  }
  ASSERT_TRUE(RunProgram(ffprobe,
                         {"-v", "error", "-select_streams", "v", "-show_entries",
                          "stream=pix_fmt,color_range,color_space,color_transfer,color_primaries", "-of",
                          "default=noprint_wrappers=1", (d / "run.mp4").string()},
                         d / "probe.txt"));
  const std::string probe = ReadFile(d / "probe.txt");
  for (const char* line : {"pix_fmt=yuv420p", "color_range=tv", "color_space=bt709", "color_transfer=bt709",
                           "color_primaries=bt709"})
    EXPECT_NE(probe.find(std::string(line) + "\n"), std::string::npos) << line << " not in\n" << probe;
  for (const char* name : {"run.mp4", "run.mkv"})
    ASSERT_TRUE(RunProgram(ffmpeg, {"-v", "error", "-i", (d / name).string(), "-map", "0:v", "-f", "rawvideo",
                                    "-pix_fmt", "rgb24", "-y", (d / name).string() + ".rgb"}));
  const std::string shown = ReadFile(d / "run.mp4.rgb"), rgb = ReadFile(d / "run.mkv.rgb");
  const size_t frameBytes = static_cast<size_t>(W) * H * 3;
  ASSERT_EQ(shown.size(), rgb.size());
  ASSERT_EQ(rgb.size() % frameBytes, 0u);
  const size_t frames = rgb.size() / frameBytes;
  ASSERT_GT(frames, 150u);
  const auto* a = reinterpret_cast<const uint8_t*>(rgb.data());
  const auto* b = reinterpret_cast<const uint8_t*>(shown.data());
  auto at = [&](size_t frame, int x, int y) {
    return frame * frameBytes + (static_cast<size_t>(y) * W + static_cast<size_t>(x)) * 3;
  };
  long checked = 0, exact = 0, withinTwo = 0, blue = 0, blueWithinTwo = 0;
  int worst = 0;
  for (size_t k = 0; k < frames; ++k)
    for (int y = 4; y < H - 4; ++y)
      for (int x = 4; x < W - 4; ++x) {
        const uint8_t* p = a + at(k, x, y);
        // The 16 x 16 macroblock about it one colour, and its neighbours within 3.
        bool flat = true;
        for (int dy = -3; dy <= 3 && flat; ++dy)
          for (int dx = -3; dx <= 3 && flat; ++dx) flat = std::memcmp(a + at(k, x + dx, y + dy), p, 3) == 0;
        const int mx = x & ~15, my = y & ~15;
        for (int yy = my; yy < std::min(my + 16, H) && flat; ++yy)
          for (int xx = mx; xx < std::min(mx + 16, W) && flat; ++xx) flat = std::memcmp(a + at(k, xx, yy), p, 3) == 0;
        if (!flat) continue;
        int most = 0;
        for (int c = 0; c < 3; ++c) most = std::max(most, std::abs(b[at(k, x, y) + c] - p[c]));
        ++checked;
        exact += most == 0;
        withinTwo += most <= 2;
        worst = std::max(worst, most);
        if (p[0] == 0 && p[1] == 0 && p[2] == 0xAA) {
          ++blue;
          blueWithinTwo += most <= 2;
        }
      }
  std::printf("flat pixels: %ld in %zu frames; exact %.2f %%, within 2 %.3f %%, the largest difference %d; "
              "setup blue: %ld, within 2: %ld\n",
              checked, frames, 100.0 * static_cast<double>(exact) / static_cast<double>(checked),
              100.0 * static_cast<double>(withinTwo) / static_cast<double>(checked), worst, blue, blueWithinTwo);
  EXPECT_GT(checked, static_cast<long>(frames) * 1000);
  EXPECT_GT(blue, 20 * 10000L);  // the box fills much of the setup screen
  EXPECT_EQ(blueWithinTwo, blue);
  EXPECT_EQ(withinTwo, checked) << "the largest difference is " << worst;
}

TEST(VideoPng, WithASizeTheImagesAreWhatTheDisplayShowsAtThatSize) {
  testing::Scratch tmp("retrace-video");
  const fs::path& d = tmp.path();
  fs::create_directory(d / "raw");
  fs::create_directory(d / "png");
  const Result r = Capture({"--time", "12:00:00.00", "--seconds", "0.2", "--select", "1-3,12", "--raw",
                            (d / "raw").string(), "--png", (d / "png").string(), "--size", "500x300"},
                           d);
  ASSERT_EQ(r.code, 0) << r.err;
  for (size_t k : {1, 2, 3, 12}) {
    SCOPED_TRACE("frame " + std::to_string(k));
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    char name[32];
    std::snprintf(name, sizeof name, "%06zu.png", k);
    ASSERT_TRUE(ReadPng(d / "png" / name, w, h, rgb));
    ASSERT_EQ(w, 500);
    ASSERT_EQ(h, 300);
    // The 4:3 picture is 400 x 300, pillarboxed from column 50.
    int flat = 0;
    EXPECT_EQ(CheckFitted(ReadFile(d / "raw" / RawName(k)), rgb.data(), 500, 300, 50, 0, 400, 300, &flat), "");
    if (k == 1) {
      EXPECT_GT(flat, 100000) << "pixels whose colour is checked exactly";
    }
  }
}

// ---- Refusals --------------------------------------------------------------------------------

TEST(VideoOptions, HelpNamesEveryOptionWithAnExample) {
  testing::Scratch tmp("retrace-video");
  const Result r = Capture({"--help"}, tmp.path());
  EXPECT_EQ(r.code, 0);
  std::string examples;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (const size_t at = line.find("e.g. "); at != std::string::npos) examples += line.substr(at + 4) + " ";
  for (const char* option : {"--time", "--setup-keys", "--key", "--raw", "--png", "--select", "--log", "--text",
                             "--wav", "--s3m", "--video", "--lossless", "--size", "--hold-text", "--seconds",
                             "--until-position"}) {
    EXPECT_NE(r.out.find(std::string("  ") + option + " "), std::string::npos) << option << " is not described";
    EXPECT_NE(examples.find(std::string(" ") + option + " "), std::string::npos) << option << " has no example";
  }
}

TEST(VideoOptions, WrongOptionsAndUnwritablePathsGiveOneLineAndExitCodeTwo) {
  testing::Scratch tmp("retrace-video");
  const std::string d = tmp.path().string();
  fs::create_directory(tmp.path() / "out");
  std::ofstream(tmp.path() / "plain") << "a file, not a folder";
  struct Case {
    std::vector<std::string> arguments;
    const char* says;
  };
  const Case cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--video"}, "--video needs a value"},
      {{"--video", "/nonexistent-folder/show.mp4"}, "cannot write /nonexistent-folder/show.mp4"},
      {{"--video", d + "/plain/show.mp4"}, "cannot write"},
      {{"--wav", "/nonexistent-folder/show.wav"}, "cannot write"},
      {{"--png", d + "/plain"}, "no such folder"},
      {{"--raw", "/nonexistent-folder"}, "no such folder"},
      {{"--video", d + "/out/show.avi"}, ".mp4, .m4v, .mov or .mkv"},
      {{"--video", d + "/out/show.mp4", "--lossless"}, "name the file .mkv"},
      {{"--lossless"}, "--lossless goes with --video"},
      {{"--video", d + "/out/show.mp4", "--size", "401x300"}, "even width and height"},
      {{"--size", "0x0"}, "--size"},
      {{"--size", "640x480x2"}, "--size"},
      {{"--hold-text", "-1"}, "--hold-text"},
      {{"--seconds", "0"}, "--seconds"},
      {{"--seconds", "ten"}, "--seconds"},
      {{"--until-position", "-1"}, "--until-position"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.arguments) shown += a + " ";
    SCOPED_TRACE(shown);
    const Result r = Capture(c.arguments, tmp.path());
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(Lines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(tmp.path() / "out"));
  }
}

TEST(VideoOptions, VideoWithoutFfmpegOrWithAFailingOneLeavesNoFile) {
  testing::Scratch tmp("retrace-video");
  const fs::path& d = tmp.path();
  fs::create_directory(d / "empty");
  fs::create_directory(d / "broken");
  fs::create_directory(d / "out");
  {
    std::ofstream fake(d / "broken" / "ffmpeg");
    fake << "#!/bin/sh\necho 'Unknown encoder' >&2\nexit 1\n";
  }
  fs::permissions(d / "broken" / "ffmpeg", fs::perms::owner_all);

  const Result missing = Capture({"--video", (d / "out" / "show.mp4").string()}, d, (d / "empty").c_str());
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(Lines(missing.err), 1u) << missing.err;
  EXPECT_NE(missing.err.find("ffmpeg"), std::string::npos) << missing.err;
  EXPECT_TRUE(fs::is_empty(d / "out"));

  const Result failing = Capture({"--time", "12:00:00.00", "--seconds", "0.2", "--video",
                                  (d / "out" / "show.mp4").string(), "--wav", (d / "out" / "show.wav").string()},
                                 d, (d / "broken").c_str());
  EXPECT_EQ(failing.code, 2);
  EXPECT_EQ(Lines(failing.err), 1u) << failing.err;
  EXPECT_NE(failing.err.find("ffmpeg"), std::string::npos) << failing.err;
  EXPECT_TRUE(fs::is_empty(d / "out")) << "left behind: " << fs::directory_iterator(d / "out")->path();
}

}  // namespace
}  // namespace retrace
