// What retrace-capture writes besides frames and video: the WAV field by field and its sound
// in each output format the setup screen offers, the plain PNG images as palette images of the
// frame, the text screens, and Esc pressed from the command line.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/headless/headless.hpp"
#include "programs/retrace-capture/files.hpp"
#include "tests/support/known_answers.hpp"
#include "tests/support/scratch.hpp"

namespace retrace {
namespace {

namespace fs = std::filesystem;
namespace known = testing::known;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the capture tool at noon with `arguments` (and the umask `mask`, when one is given);
// returns its exit code, its standard output in `out`.
int Capture(std::vector<std::string> arguments, const fs::path& dir, std::string* out = nullptr, int mask = -1) {
  arguments.insert(arguments.begin(), {std::string(RETRACE_BINARY_DIR) + "/retrace-capture", "--time", "12:00:00.00"});
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  const fs::path stdoutFile = dir / "stdout.txt";
  const pid_t pid = fork();
  if (pid == 0) {
    if (mask >= 0) umask(static_cast<mode_t>(mask));
    if (!std::freopen(stdoutFile.c_str(), "w", stdout)) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  if (out) *out = ReadFile(stdoutFile);
  fs::remove(stdoutFile);
  return WEXITSTATUS(status);
}

uint32_t U32(const std::string& b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 | static_cast<uint8_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}
uint16_t U16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
int16_t Sample(const std::string& b, size_t frame, int channel) {
  return static_cast<int16_t>(U16(b, 44 + 4 * frame + 2 * static_cast<size_t>(channel)));
}

// The tick of the last presented frame, from the log.
uint64_t LastTick(const fs::path& log) {
  std::istringstream lines(ReadFile(log));
  unsigned long long frame = 0, tick = 0;
  for (std::string line; std::getline(lines, line);)
    if (std::sscanf(line.c_str(), "{\"frame\":%llu,\"tick\":%llu", &frame, &tick) != 2) return 0;
  return tick;
}

// One second of the show with the setup screen's output device, mixing rate or format changed.
// The WAV is always 16-bit stereo at the mixing rate; its header is checked field by field and
// its samples for what the format makes of them.
TEST(CaptureFiles, WavHeaderAndSoundForEachSetupChoice) {
  struct Case {
    const char* keys;
    uint32_t rate;
    const char* shows;  // on the setup screen as it was left
    enum { Plain, Mono, EightBit, Silent } sound;
  } cases[] = {
      {"enter", 44100, "44100 Hz", Case::Plain},
      {"down,left,left,enter", 22050, "22050 Hz", Case::Plain},
      {"down,right,enter", 48000, "48000 Hz", Case::Plain},
      // Up from the first line wraps to the last (the sound delay), then goes on up to the format.
      {"up,up,up,up,right,enter", 44100, "16-bit mono", Case::Mono},
      {"down,down,right,right,enter", 44100, "8-bit stereo", Case::EightBit},
      {"left,enter", 44100, "No Sound", Case::Silent},  // left from the first device wraps to the last
  };
  std::string plain;  // the default run's samples
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    testing::Scratch tmp("retrace-files");
    const fs::path& d = tmp.path();
    fs::create_directory(d / "text");
    ASSERT_EQ(Capture({"--setup-keys", c.keys, "--seconds", "1", "--wav", (d / "run.wav").string(), "--log",
                       (d / "run.log").string(), "--text", (d / "text").string()},
                      d),
              0);
    // The setup screen as it was left: the text screen before the credits.
    size_t screens = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(d / "text")) ++screens;
    char left[32];
    std::snprintf(left, sizeof left, "%06zu.txt", screens - 1);
    EXPECT_NE(ReadFile(d / "text" / left).find(c.shows), std::string::npos);
    const std::string wav = ReadFile(d / "run.wav");
    ASSERT_GE(wav.size(), 44u);
    // The audio of every tick of the virtual clock: a tick lasts 359,200 / 25,175,000 s.
    const uint64_t ticks = LastTick(d / "run.log");
    ASSERT_GT(ticks, 60u);
    const uint32_t frames = static_cast<uint32_t>(ticks * 359200 * c.rate / 25175000);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(U32(wav, 4), 36 + 4 * frames);
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(U32(wav, 16), 16u);  // the format chunk's size
    EXPECT_EQ(U16(wav, 20), 1);    // PCM
    EXPECT_EQ(U16(wav, 22), 2);    // channels
    EXPECT_EQ(U32(wav, 24), c.rate);
    EXPECT_EQ(U32(wav, 28), 4 * c.rate);  // bytes a second
    EXPECT_EQ(U16(wav, 32), 4);           // bytes a frame
    EXPECT_EQ(U16(wav, 34), 16);          // bits a sample
    EXPECT_EQ(wav.substr(36, 4), "data");
    EXPECT_EQ(U32(wav, 40), 4 * frames);
    ASSERT_EQ(wav.size(), 44 + 4 * static_cast<size_t>(frames));
    // Against the default run, sample for sample: mono is the two sides' mean, 8-bit their high
    // bytes, each truncated toward zero.
    size_t sounding = 0, sides = 0, notReduced = 0;
    for (size_t i = 0; i < frames; ++i) {
      const int16_t l = Sample(wav, i, 0), r = Sample(wav, i, 1);
      sounding += l != 0 || r != 0;
      sides += l != r;
      if (c.sound == Case::Mono || c.sound == Case::EightBit) {
        ASSERT_EQ(plain.size(), 4 * static_cast<size_t>(frames));
        const int pl = static_cast<int16_t>(U16(plain, 4 * i)), pr = static_cast<int16_t>(U16(plain, 4 * i + 2));
        if (c.sound == Case::Mono) notReduced += l != (pl + pr) / 2 || r != (pl + pr) / 2;
        if (c.sound == Case::EightBit) notReduced += l != pl / 256 * 256 || r != pr / 256 * 256;
      }
    }
    EXPECT_EQ(notReduced, 0u);
    switch (c.sound) {
      case Case::Plain:
        EXPECT_GT(sounding, frames / 2);
        EXPECT_GT(sides, frames / 4);  // the song is panned
        if (c.rate == 44100) plain = wav.substr(44);  // the default run comes first
        break;
      case Case::Mono:
        EXPECT_GT(sounding, frames / 2);
        EXPECT_EQ(sides, 0u);
        break;
      case Case::EightBit:
        EXPECT_GT(sounding, frames / 2);
        break;
      case Case::Silent:
        EXPECT_EQ(sounding, 0u);
        break;
    }
  }
  // Windowed sinc interpolation changes the sound, not its length.
  testing::Scratch tmp("retrace-files");
  ASSERT_EQ(Capture({"--setup-keys", "down,down,down,right,enter", "--seconds", "1", "--wav",
                     (tmp.path() / "sinc.wav").string()},
                    tmp.path()),
            0);
  const std::string sinc = ReadFile(tmp.path() / "sinc.wav");
  ASSERT_EQ(sinc.size(), 44 + plain.size());
  EXPECT_NE(sinc.substr(44), plain);
}

// A PNG image as libpng reads it: its header, its palette, and its rows as stored or, with
// `expand`, as 8-bit RGB (libpng's own expansion of a palette image).
struct PngImage {
  int width = 0, height = 0, colourType = -1, bitDepth = 0;
  std::vector<png_color> palette;
  bool transparency = false;  // a tRNS chunk
  std::vector<uint8_t> pixels;
};

bool ReadPngImage(const fs::path& path, bool expand, PngImage& out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  bool ok = false;
  if (!setjmp(png_jmpbuf(png))) {
    png_init_io(png, f);
    png_read_info(png, info);
    out.width = static_cast<int>(png_get_image_width(png, info));
    out.height = static_cast<int>(png_get_image_height(png, info));
    out.colourType = png_get_color_type(png, info);
    out.bitDepth = png_get_bit_depth(png, info);
    png_colorp entries = nullptr;
    int count = 0;
    if (png_get_PLTE(png, info, &entries, &count) == PNG_INFO_PLTE) out.palette.assign(entries, entries + count);
    out.transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    if (expand && out.colourType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    png_read_update_info(png, info);
    const size_t stride = png_get_rowbytes(png, info);
    out.pixels.resize(stride * static_cast<size_t>(out.height));
    for (int y = 0; y < out.height; ++y) png_read_row(png, &out.pixels[stride * static_cast<size_t>(y)], nullptr);
    png_read_end(png, nullptr);
    ok = true;
  }
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return ok;
}

// The image as 8-bit RGB, whatever its colour type.
bool ReadPngRgb(const fs::path& path, int& w, int& h, std::vector<uint8_t>& rgb) {
  PngImage image;
  if (!ReadPngImage(path, true, image) || image.bitDepth != 8) return false;
  w = image.width;
  h = image.height;
  rgb = std::move(image.pixels);
  return rgb.size() == static_cast<size_t>(w) * static_cast<size_t>(h) * 3;
}

// Without --size a PNG image is the frame at 320 x 200 as it is: an 8-bit palette image of its
// indices, the DAC as its 256 entries in 8-bit colour; as RGB each pixel is its DAC entry.
TEST(CaptureFiles, PlainPngIsTheFramesIndicesWithTheDacAsItsPalette) {
  testing::Scratch tmp("retrace-files");
  const fs::path& d = tmp.path();
  fs::create_directory(d / "raw");
  fs::create_directory(d / "png");
  ASSERT_EQ(Capture({"--seconds", "0.2", "--select", "1,3", "--raw", (d / "raw").string(), "--png",
                     (d / "png").string()},
                    d),
            0);
  for (const char* k : {"000001", "000003"}) {
    SCOPED_TRACE(k);
    const std::string raw = ReadFile(d / "raw" / (std::string(k) + ".raw"));
    ASSERT_EQ(raw.size(), 64000u + 768u);
    const fs::path file = d / "png" / (std::string(k) + ".png");
    PngImage stored;
    ASSERT_TRUE(ReadPngImage(file, false, stored));
    EXPECT_EQ(stored.colourType, PNG_COLOR_TYPE_PALETTE);
    EXPECT_EQ(stored.bitDepth, 8);
    EXPECT_FALSE(stored.transparency);
    ASSERT_EQ(stored.width, 320);
    ASSERT_EQ(stored.height, 200);
    ASSERT_EQ(stored.palette.size(), 256u);
    int wrongEntries = 0;
    for (size_t e = 0; e < 256; ++e) {
      const uint8_t* c = reinterpret_cast<const uint8_t*>(raw.data()) + 64000 + 3 * e;
      const png_color& entry = stored.palette[e];
      wrongEntries += entry.red != known::DacTo8Bit[c[0]] || entry.green != known::DacTo8Bit[c[1]] ||
                      entry.blue != known::DacTo8Bit[c[2]];
    }
    EXPECT_EQ(wrongEntries, 0);
    ASSERT_EQ(stored.pixels.size(), 64000u);
    EXPECT_TRUE(std::equal(stored.pixels.begin(), stored.pixels.end(), raw.begin(),
                           [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }))
        << "the pixels are not the frame's indices";

    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(ReadPngRgb(file, w, h, rgb));
    ASSERT_EQ(w, 320);
    ASSERT_EQ(h, 200);
    int wrong = 0, lit = 0;
    for (int i = 0; i < 64000; ++i) {
      const uint8_t index = static_cast<uint8_t>(raw[static_cast<size_t>(i)]);
      for (int c = 0; c < 3; ++c) {
        const uint8_t component = static_cast<uint8_t>(raw[64000 + 3 * index + static_cast<size_t>(c)]);
        wrong += rgb[3 * static_cast<size_t>(i) + static_cast<size_t>(c)] != known::DacTo8Bit[component];
        lit += component != 0;
      }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(lit, 100);  // the web and the caption at least
  }
  EXPECT_FALSE(fs::exists(d / "png" / "000002.png"));
}

// The images of three frames, new under three umasks and over files already there: a new
// file gets 0666 less the umask, a file replaced keeps its own mode, the bytes are the same
// in every case, and the folder holds the three images alone.
TEST(CaptureFiles, PngFilesGetTheModeOfANewOrReplacedFileAndTheSameBytes) {
  struct Case {
    int mask;
    bool existing;  // each name already a file of mode 0640 with other bytes
    unsigned mode;
  };
  const Case cases[] = {{022, false, 0644}, {077, false, 0600}, {002, false, 0664}, {022, true, 0640}};
  const char* const names[] = {"000001.png", "000002.png", "000003.png"};
  std::vector<std::string> first;
  for (const Case& c : cases) {
    SCOPED_TRACE("umask " + std::to_string(c.mask) + (c.existing ? ", files there" : ""));
    testing::Scratch tmp("retrace-files");
    const fs::path png = tmp.path() / "png";
    fs::create_directory(png);
    if (c.existing)
      for (const char* n : names) {
        std::ofstream(png / n) << "not an image";
        fs::permissions(png / n, fs::perms(0640));
      }
    ASSERT_EQ(Capture({"--seconds", "0.2", "--select", "1-3", "--png", png.string()}, tmp.path(), nullptr, c.mask), 0);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(png)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, std::vector<std::string>(std::begin(names), std::end(names)));
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(names[i]);
      struct stat st{};
      ASSERT_EQ(lstat((png / names[i]).c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, c.mode);
      const std::string bytes = ReadFile(png / names[i]);
      ASSERT_GT(bytes.size(), 8u);
      EXPECT_EQ(bytes.substr(1, 3), "PNG");
      if (first.size() < 3)
        first.push_back(bytes);
      else
        EXPECT_TRUE(bytes == first[i]) << "the image differs from the first case's";
    }
  }
}

// A frame of 16 x 16 blocks, index 16·row + column, each entry its own colour: (e mod 64,
// 63 − e mod 64, e div 4) in the DAC's 6 bits. fixtures/png/blocks_rgb.png is this frame as
// the capture wrote it when plain PNG images were RGB.
TEST(CaptureFiles, PlainPngOfAKnownFrameDecodesToTheRgbImageOfBefore) {
  testing::Scratch tmp("retrace-files");
  static platform::ScreenState frame;
  frame.mode = Mode13h;
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 320; ++x) frame.frame[y * 320 + x] = static_cast<uint8_t>(x / 20 + 16 * (y * 16 / 200));
  for (int e = 0; e < 256; ++e) {
    frame.dac[3 * e] = static_cast<uint8_t>(e % 64);
    frame.dac[3 * e + 1] = static_cast<uint8_t>(63 - e % 64);
    frame.dac[3 * e + 2] = static_cast<uint8_t>(e / 4);
  }
  capture::FileSettings settings;
  settings.pngDir = tmp.path().string();
  capture::FileRecorder recorder(settings);
  platform::HeadlessFeeds feeds;
  recorder.Attach(feeds);
  feeds.frame(7, frame);
  recorder.Finish();  // the images are made in the background; all are written by now
  const fs::path file = tmp.path() / "000007.png";

  PngImage stored;
  ASSERT_TRUE(ReadPngImage(file, false, stored));
  EXPECT_EQ(stored.colourType, PNG_COLOR_TYPE_PALETTE);
  EXPECT_EQ(stored.bitDepth, 8);
  ASSERT_EQ(stored.palette.size(), 256u);
  ASSERT_EQ(stored.pixels.size(), 64000u);
  struct Pixel {
    int x, y;
    uint8_t index;
    png_color colour;
  };
  const Pixel pixels[] = {
      {0, 0, 0, {0, 255, 0}},           {19, 12, 0, {0, 255, 0}},        {20, 0, 1, {4, 250, 0}},
      {0, 13, 16, {64, 190, 16}},       {100, 100, 133, {20, 234, 133}}, {319, 199, 255, {255, 0, 255}},
      {160, 112, 136, {32, 222, 137}},  {200, 50, 74, {40, 214, 72}},
  };
  for (const Pixel& p : pixels) {
    SCOPED_TRACE("pixel " + std::to_string(p.x) + "," + std::to_string(p.y));
    const uint8_t index = stored.pixels[static_cast<size_t>(p.y * 320 + p.x)];
    EXPECT_EQ(index, p.index);
    EXPECT_EQ(stored.palette[index].red, p.colour.red);
    EXPECT_EQ(stored.palette[index].green, p.colour.green);
    EXPECT_EQ(stored.palette[index].blue, p.colour.blue);
  }

  int w = 0, h = 0, bw = 0, bh = 0;
  std::vector<uint8_t> now, before;
  ASSERT_TRUE(ReadPngRgb(file, w, h, now));
  PngImage old;
  ASSERT_TRUE(ReadPngImage(fs::path(RETRACE_SOURCE_DIR) / "tests/fixtures/png/blocks_rgb.png", false, old));
  EXPECT_EQ(old.colourType, PNG_COLOR_TYPE_RGB);
  ASSERT_TRUE(ReadPngRgb(fs::path(RETRACE_SOURCE_DIR) / "tests/fixtures/png/blocks_rgb.png", bw, bh, before));
  EXPECT_EQ(w, bw);
  EXPECT_EQ(h, bh);
  EXPECT_TRUE(now == before) << "the palette image is not the RGB image of before";
}

// Many frames in a row, more than there are cores to encode them: each file holds its own
// frame (indices (x + 3y + k) mod 256, entry e of the DAC (e mod 64, (e + k) mod 64, 63 - e mod 64)),
// nothing else is left in the folder, and the files were completed in the order of the frames.
TEST(CaptureFiles, PngImagesMadeTogetherAreEachTheirOwnFrameInOrder) {
  testing::Scratch tmp("retrace-files");
  const int count = 3 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency())) + 5;
  capture::FileSettings settings;
  settings.pngDir = tmp.path().string();
  {
    capture::FileRecorder recorder(settings);
    platform::HeadlessFeeds feeds;
    recorder.Attach(feeds);
    static platform::ScreenState frame;
    frame.mode = Mode13h;
    for (int k = 1; k <= count; ++k) {
      for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 320; ++x) frame.frame[y * 320 + x] = static_cast<uint8_t>(x + 3 * y + k);
      for (int e = 0; e < 256; ++e) {
        frame.dac[3 * e] = static_cast<uint8_t>(e % 64);
        frame.dac[3 * e + 1] = static_cast<uint8_t>((e + k) % 64);
        frame.dac[3 * e + 2] = static_cast<uint8_t>(63 - e % 64);
      }
      feeds.frame(static_cast<uint64_t>(k), frame);
    }
    recorder.Finish();
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename().string());
  ASSERT_EQ(names.size(), static_cast<size_t>(count));
  fs::file_time_type previous = fs::file_time_type::min();
  for (int k = 1; k <= count; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "%06d.png", k);
    SCOPED_TRACE(name);
    PngImage stored;
    ASSERT_TRUE(ReadPngImage(tmp.path() / name, false, stored));
    ASSERT_EQ(stored.pixels.size(), 64000u);
    ASSERT_EQ(stored.palette.size(), 256u);
    int wrongPixels = 0, wrongEntries = 0;
    for (int y = 0; y < 200; ++y)
      for (int x = 0; x < 320; ++x) wrongPixels += stored.pixels[static_cast<size_t>(y * 320 + x)] != ((x + 3 * y + k) & 255);
    // 6-bit components c as 8-bit: c * 255 / 63, truncated.
    for (int e = 0; e < 256; ++e)
      wrongEntries += stored.palette[e].red != (e % 64) * 255 / 63 ||
                      stored.palette[e].green != ((e + k) % 64) * 255 / 63 ||
                      stored.palette[e].blue != (63 - e % 64) * 255 / 63;
    EXPECT_EQ(wrongPixels, 0);
    EXPECT_EQ(wrongEntries, 0);
    const fs::file_time_type written = fs::last_write_time(tmp.path() / name);
    EXPECT_GE(written, previous);
    previous = written;
  }
}

// Every text screen the run shows, numbered from 1, as 25 lines of UTF-8: the setup screen and
// then the credits.
TEST(CaptureFiles, TextScreensAreTheSetupScreenAndTheCredits) {
  testing::Scratch tmp("retrace-files");
  const fs::path& d = tmp.path();
  fs::create_directory(d / "text");
  std::string out;
  ASSERT_EQ(Capture({"--setup-keys", "down,enter", "--seconds", "0.2", "--text", (d / "text").string()}, d, &out), 0);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(d / "text")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // The setup screen as drawn, after Down (the line marker moved), then the credits.
  ASSERT_EQ(names, (std::vector<std::string>{"000001.txt", "000002.txt", "000003.txt"}));
  const std::string setup = ReadFile(d / "text" / "000001.txt");
  EXPECT_NE(setup.find("Sound Setup"), std::string::npos);
  EXPECT_NE(setup.find("\u2554"), std::string::npos);  // the box's double frame, as UTF-8
  EXPECT_NE(ReadFile(d / "text" / "000002.txt"), setup);
  const std::string credits = ReadFile(d / "text" / "000003.txt");
  EXPECT_EQ(std::count(credits.begin(), credits.end(), '\n'), 25);
  EXPECT_EQ(credits.substr(0, credits.find('\n')), "\"KRO!\" -Kuutamokala joka repii kappaleiksi kun k\u00e4y Marjukallaprkl");
  EXPECT_NE(credits.find("\nminimalistic greetspart: error while using brains.\n"), std::string::npos);
  EXPECT_NE(out.find("minimalistic greetspart:\a error while using brains.\n"), std::string::npos);
}

// --seconds and --until-position end the show through its shutdown: Esc is held from the tick
// they give, and the four scenes then end a frame each.
TEST(CaptureFiles, SecondsAndUntilPositionEndTheShowWhereTheySay) {
  struct Case {
    std::vector<std::string> arguments;
    uint64_t lastTick;
  } cases[] = {
      {{"--seconds", "1"}, 70 + 3},     // 1 s is 70.09 display frames: Esc from tick 70
      {{"--seconds", "0.75"}, 53 + 3},  // 52.56 frames, rounded to 53
      {{"--seconds", "0.2"}, 14 + 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[1]);
    testing::Scratch tmp("retrace-files");
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"--log", (tmp.path() / "run.log").string()});
    ASSERT_EQ(Capture(arguments, tmp.path()), 0);
    EXPECT_EQ(LastTick(tmp.path() / "run.log"), c.lastTick);
  }
  // Position 1 is reached at the first frame that shows it; the next frame is the last of
  // scene 1, then a frame for each other scene.
  testing::Scratch tmp("retrace-files");
  ASSERT_EQ(Capture({"--until-position", "1", "--log", (tmp.path() / "run.log").string()}, tmp.path()), 0);
  std::istringstream lines(ReadFile(tmp.path() / "run.log"));
  std::vector<unsigned> positions;
  for (std::string line; std::getline(lines, line);) {
    unsigned long long frame = 0, tick = 0;
    int scene = 0;
    unsigned position = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "{\"frame\":%llu,\"tick\":%llu,\"scene\":%d,\"position\":%u", &frame, &tick,
                          &scene, &position),
              4);
    positions.push_back(position);
  }
  ASSERT_GT(positions.size(), 300u);
  const size_t first = static_cast<size_t>(std::find(positions.begin(), positions.end(), 1u) - positions.begin());
  ASSERT_LT(first, positions.size());
  EXPECT_EQ(positions.size(), first + 1 + 4);
  for (size_t i = 0; i < first; ++i) ASSERT_EQ(positions[i], 0u) << i;
}

// --key esc@N presses Esc just before tick N and lets it go a tick later: each press ends the
// scene being drawn, the fourth the run.
TEST(CaptureFiles, EscFromTheCommandLineEndsEachSceneAtItsTick) {
  testing::Scratch tmp("retrace-files");
  const fs::path& d = tmp.path();
  std::string out;
  ASSERT_EQ(Capture({"--key", "esc@50", "--key", "esc@100", "--key", "esc@150", "--key", "esc@200", "--log",
                     (d / "run.log").string()},
                    d, &out),
            0);
  std::istringstream lines(ReadFile(d / "run.log"));
  std::vector<unsigned long long> starts;
  int scene = 1, count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    unsigned long long frame = 0, tick = 0;
    int s = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "{\"frame\":%llu,\"tick\":%llu,\"scene\":%d", &frame, &tick, &s), 3);
    if (s != scene) starts.push_back(frame);
    scene = s;
  }
  EXPECT_EQ(starts, (std::vector<unsigned long long>{51, 101, 151}));
  EXPECT_EQ(count, 200);
  EXPECT_NE(out.find("minimalistic greetspart:"), std::string::npos);
}

}  // namespace
}  // namespace retrace
