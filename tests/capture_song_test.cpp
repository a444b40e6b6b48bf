// The song as retrace-capture --s3m writes it: the stored module image as a standard S3M file,
// byte for byte what the show's player was given, and played by a second player (libxmp) on
// the show's own timeline.
#include <gtest/gtest.h>
#include <xmp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/program.hpp"
#include "music/sound.hpp"
#include "platform/headless/headless.hpp"
#include "platform/soundkit.hpp"
#include "platform/soundkit/song_renderer.hpp"
#include "programs/retrace-capture/files.hpp"
#include "tests/support/capture_process.hpp"

namespace retrace {
namespace {

using namespace retrace::testing;
using Bytes = std::vector<uint8_t>;

Bytes AsBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
unsigned U16(const Bytes& b, size_t at) { return b.at(at) | b.at(at + 1) << 8; }
uint32_t U32(const Bytes& b, size_t at) { return U16(b, at) | static_cast<uint32_t>(U16(b, at + 2)) << 16; }

// ---- The song, known by hand ------------------------------------------------------------------

constexpr int Rate = 44100;
// Tempo 125 all through: a tick is 2.5 / 125 s, 882 frames at 44,100 Hz.
constexpr uint64_t TickFrames = 882;
constexpr int Positions = 20;
constexpr int RowsPerPattern = 64;
const std::array<int, Positions> Orders = {6, 6, 7, 7, 0, 2, 1, 1, 3, 3, 4, 4, 5, 8, 9, 10, 11, 11, 11, 11};
// Speed 6 from the start; pattern 5 (position 12) sets speed 4 on its first row, for the rest.
uint64_t RowStart(int position, int row) {
  const uint64_t at = static_cast<uint64_t>(position) * RowsPerPattern + static_cast<uint64_t>(row);
  const uint64_t fast = 12 * RowsPerPattern;
  return at < fast ? at * 6 * TickFrames : (fast * 6 + (at - fast) * 4) * TickFrames;
}
// One pass: 12 · 64 rows of 6 ticks and 8 · 64 of 4, 6,656 ticks, 133.12 s.
constexpr uint64_t PassFrames = 5870592;
constexpr size_t FileBytes = 18960;

struct RowStartAt {
  int position, row;
  uint64_t frame;
  bool operator==(const RowStartAt&) const = default;
};

std::ostream& operator<<(std::ostream& out, const RowStartAt& r) {
  return out << "position " << r.position << " row " << r.row << " at frame " << r.frame;
}

// libxmp's row starts over one pass, and the frame where it comes back to position 0.
struct XmpPass {
  std::vector<RowStartAt> rows;
  uint64_t loopsAt = 0;
  int totalMs = 0;
};

XmpPass PlayWithXmp(const Bytes& s3m) {
  XmpPass pass;
  xmp_context ctx = xmp_create_context();
  EXPECT_EQ(xmp_load_module_from_memory(ctx, s3m.data(), static_cast<long>(s3m.size())), 0);
  EXPECT_EQ(xmp_start_player(ctx, Rate, 0), 0);
  uint64_t frames = 0;
  int lastPosition = -1, lastRow = -1;
  xmp_frame_info fi;
  while (frames < 2 * PassFrames && xmp_play_frame(ctx) == 0) {
    xmp_get_frame_info(ctx, &fi);
    pass.totalMs = fi.total_time;
    if (fi.loop_count > 0) {
      pass.loopsAt = frames;
      break;
    }
    if (fi.pos != lastPosition || fi.row != lastRow) {
      pass.rows.push_back({fi.pos, fi.row, frames});
      lastPosition = fi.pos;
      lastRow = fi.row;
    }
    frames += static_cast<uint64_t>(fi.buffer_size) / 4;  // 16-bit stereo
  }
  xmp_end_player(ctx);
  xmp_release_module(ctx);
  xmp_free_context(ctx);
  return pass;
}

// The row playing at an output frame: the last start at or before it.
RowStartAt RowPlaying(const std::vector<RowStartAt>& rows, uint64_t frame) {
  auto it = std::upper_bound(rows.begin(), rows.end(), frame,
                             [](uint64_t f, const RowStartAt& r) { return f < r.frame; });
  return it == rows.begin() ? RowStartAt{-1, -1, 0} : *(it - 1);
}

Bytes StoredImage() {
  return AsBytes(ReadAll(std::string(RETRACE_SOURCE_DIR) + "/assets/module/module_image.bin"));
}

// A second's capture is enough: the song is handed to the player before the first scene.
Bytes CapturedSong(const Scratch& s, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> arguments = {"--time", "12:00:00.00", "--seconds", "1", "--s3m", (s / "song.s3m").string()};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  const Result r = RunCapture(arguments, s.path());
  EXPECT_EQ(r.end.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  return AsBytes(ReadAll(s / "song.s3m"));
}

// ---- The file against the S3M layout and the stored image ----------------------------------

TEST(CaptureSong, HeaderRecordsPatternsAndSamplesAreTheStoredModule) {
  Scratch s;
  const Bytes f = CapturedSong(s);
  ASSERT_EQ(f.size(), FileBytes);
  const Bytes image = StoredImage();
  ASSERT_EQ(image.size(), 18730u);

  // Header.
  EXPECT_EQ(std::string(f.begin(), f.begin() + 15), std::string("Hehkuva verkko\0", 15));
  EXPECT_EQ(f[0x1C], 0x1A);
  EXPECT_EQ(f[0x1D], 16);  // a Scream Tracker 3 module
  EXPECT_EQ(U16(f, 0x20), 20u);  // orders: even already, no padding
  EXPECT_EQ(U16(f, 0x22), 5u);   // instruments
  EXPECT_EQ(U16(f, 0x24), 12u);  // patterns
  EXPECT_EQ(U16(f, 0x2A), 2u);   // unsigned samples
  EXPECT_EQ(std::string(f.begin() + 0x2C, f.begin() + 0x30), "SCRM");
  EXPECT_EQ(f[0x30], 64);   // global volume
  EXPECT_EQ(f[0x31], 6);    // speed
  EXPECT_EQ(f[0x32], 125);  // tempo
  // Seven channels, left and right in turn, the rest off.
  const std::array<uint8_t, 7> channels = {0, 8, 1, 9, 2, 10, 3};
  for (size_t c = 0; c < 32; ++c) EXPECT_EQ(f[0x40 + c], c < 7 ? channels[c] : 255) << "channel " << c;
  for (int p = 0; p < Positions; ++p) EXPECT_EQ(f[0x60 + static_cast<size_t>(p)], Orders[static_cast<size_t>(p)]) << p;

  // Parapointers (16-byte units) after the orders, then the panning of the stored module:
  // -40 and +40 as nibbles 3 and 12, -8 as 7, each with bit 5 set.
  const size_t pointers = 0x60 + 20;
  const std::array<unsigned, 5> instrumentAt = {192, 272, 352, 432, 512};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(U16(f, pointers + 2 * i) * 16, instrumentAt[i]) << "instrument " << i + 1;
  const std::array<uint8_t, 7> panning = {0x23, 0x2C, 0x23, 0x2C, 0x27, 0x27, 0x27};
  for (size_t c = 0; c < 7; ++c) EXPECT_EQ(f[pointers + 10 + 24 + c], panning[c]) << "panning " << c;

  // Instruments: the stored records, samples the stored deltas decoded.
  struct Instrument {
    const char* name;
    unsigned length, loopStart, loopEnd;
    int volume, looped;
    unsigned c2;
  };
  const std::array<Instrument, 5> instruments = {{{"bass", 358, 210, 358, 63, 1, 8463},
                                                  {"", 0, 0, 0, 63, 0, 8363},
                                                  {"kick", 4591, 0, 0, 32, 0, 22150},
                                                  {"snare", 2426, 0, 0, 32, 0, 22150},
                                                  {"pluck", 2142, 0, 0, 63, 0, 8363}}};
  size_t delta = 9213;  // the stored samples, in the order of the instruments that have one
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE("instrument " + std::to_string(i + 1));
    const Instrument& want = instruments[i];
    const size_t h = instrumentAt[i];
    EXPECT_EQ(f[h], 1);  // a sample
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[h + 48])), want.name);
    EXPECT_EQ(std::string(f.begin() + static_cast<long>(h) + 76, f.begin() + static_cast<long>(h) + 80), "SCRS");
    EXPECT_EQ(U32(f, h + 16), want.length);
    if (want.looped) {
      EXPECT_EQ(U32(f, h + 20), want.loopStart);
      EXPECT_EQ(U32(f, h + 24), want.loopEnd);
    }
    EXPECT_EQ(f[h + 28], want.volume);
    EXPECT_EQ(f[h + 31] & 1, want.looped);
    EXPECT_EQ(U32(f, h + 32), want.c2);
    const size_t data = (static_cast<size_t>(f[h + 13]) << 16 | U16(f, h + 14)) * 16;
    ASSERT_LE(data + want.length, f.size());
    uint8_t value = 0;
    size_t wrong = 0;
    for (size_t k = 0; k < want.length; ++k) {
      value = static_cast<uint8_t>(value + image[delta + k]);
      wrong += f[data + k] != value;
    }
    EXPECT_EQ(wrong, 0u) << "sample bytes unlike the stored deltas decoded";
    delta += want.length;
  }
  EXPECT_EQ(delta, image.size());

  // Patterns: the stored rows, but that the stored volume 64 is written as 63 (it plays so).
  size_t stored = 445;
  for (size_t p = 0; p < 12; ++p) {
    SCOPED_TRACE("pattern " + std::to_string(p));
    const size_t storedLength = U16(image, stored);
    Bytes rows(image.begin() + static_cast<long>(stored) + 2,
               image.begin() + static_cast<long>(stored + storedLength));  // 2 bytes nothing reads
    for (size_t at = 0; at < rows.size();) {
      const uint8_t flags = rows[at++];
      if (flags == 0) continue;
      if (flags & 0x20) at += 2;
      if (flags & 0x40) {
        if (rows[at] == 64) rows[at] = 63;
        ++at;
      }
      if (flags & 0x80) at += 2;
    }
    const size_t at = U16(f, pointers + 10 + 2 * p) * 16;
    ASSERT_EQ(U16(f, at), storedLength) << "the length word counts itself and the rows";
    EXPECT_TRUE(Bytes(f.begin() + static_cast<long>(at) + 2, f.begin() + static_cast<long>(at + storedLength)) == rows);
    stored += 2 + storedLength;
  }
}

// ---- A second player on the show's timeline ---------------------------------------------------

// libxmp plays the file on the timeline known by hand, and the show's own renderer plays it on
// the same one: every row starts on the same frame, and the pass lasts as long.
TEST(CaptureSong, LibxmpAndTheShowsPlayerStartEveryRowOnTheKnownFrame) {
  Scratch s;
  const Bytes f = CapturedSong(s);
  ASSERT_EQ(f.size(), FileBytes);

  const XmpPass xmp = PlayWithXmp(f);
  ASSERT_EQ(xmp.rows.size(), static_cast<size_t>(Positions * RowsPerPattern));
  size_t wrong = 0;
  for (size_t i = 0; i < xmp.rows.size(); ++i) {
    const int position = static_cast<int>(i) / RowsPerPattern, row = static_cast<int>(i) % RowsPerPattern;
    const RowStartAt want{position, row, RowStart(position, row)};
    if (xmp.rows[i] != want && ++wrong <= 5) ADD_FAILURE() << "libxmp: " << xmp.rows[i] << ", known: " << want;
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(xmp.loopsAt, PassFrames);
  EXPECT_EQ(xmp.totalMs, 133120);

  kit::SongRenderer renderer;
  std::string error;
  ASSERT_TRUE(renderer.Open(f, Rate, 1, error)) << error;
  std::vector<RowStartAt> own;
  std::vector<int16_t> buffer(2 * 4096);
  uint64_t scanned = 0;
  while (renderer.FramesRendered() <= PassFrames) {
    renderer.Render(buffer.data(), 4096);
    for (; scanned < renderer.FramesRendered(); ++scanned) {
      const kit::RowPosition p = renderer.RowAt(scanned);
      if (p.known && p.startFrame == scanned) own.push_back({p.position, p.row, p.startFrame});
    }
  }
  ASSERT_EQ(own.size(), xmp.rows.size() + 1);
  EXPECT_EQ(own.back(), (RowStartAt{0, 0, PassFrames})) << "back to the start after one pass";
  own.pop_back();
  EXPECT_TRUE(own == xmp.rows) << "the show's player and libxmp start a row on different frames";
}

// A whole run of the show: the file is the bytes its player was given, the run's sound is
// that file played from the song's first frame, and on every tick the row the show reads
// from the kit is the row libxmp plays of the file at the frame being heard.
TEST(CaptureSong, TheFileIsWhatTheShowsPlayerGotAndPlaysOnTheShowsTimeline) {
  Scratch s;
  platform::HeadlessOptions options;
  options.time = TimeOfDay{12, 0, 0, 0};
  options.echoStdout = false;
  capture::FileSettings files;
  files.s3mFile = (s / "song.s3m").string();
  files.wavFile = (s / "run.wav").string();
  capture::FileRecorder recorder(files);
  recorder.Attach(options.feeds);

  // What the player was given, and the frames played before it started.
  std::vector<Bytes> given;
  uint64_t played = 0, songFrom = 0;
  const auto song = options.feeds.song;
  options.feeds.song = [&](const uint8_t* s3m, size_t size) {
    given.emplace_back(s3m, s3m + size);
    songFrom = played;
    song(s3m, size);
  };
  const auto audio = options.feeds.audio;
  std::vector<size_t> pieces;  // the song's, as the run pulled them
  options.feeds.audio = [&](const int16_t* stereo, size_t frames) {
    if (!given.empty()) pieces.push_back(frames);
    played += frames;
    audio(stereo, frames);
  };
  // After each tick: the frames played by then and the row the show last read.
  struct Heard {
    uint64_t tick, played;
    int position, row;
  };
  std::vector<Heard> heard;
  options.feeds.tick = [&](const platform::TickFeed& t) {
    if (PlayerInfoRef) heard.push_back({t.tick, played, PlayerInfoRef->Position, PlayerInfoRef->Row});
  };
  ASSERT_EQ(platform::RunHeadless(options, &ProgramMain), 0);
  recorder.Finish();

  ASSERT_EQ(given.size(), 1u);
  const Bytes f = AsBytes(ReadAll(s / "song.s3m"));
  ASSERT_EQ(f.size(), FileBytes);
  EXPECT_TRUE(f == given[0]) << "the file is not the bytes the player was given";

  const XmpPass xmp = PlayWithXmp(f);
  ASSERT_EQ(xmp.rows.size(), static_cast<size_t>(Positions * RowsPerPattern));
  // The show runs to position 16: some 7,900 ticks, every row of the first 16 positions heard.
  ASSERT_GT(heard.size(), 7800u);
  size_t wrong = 0;
  std::vector<bool> seen(xmp.rows.size());
  for (const Heard& h : heard) {
    // The frame leaving the speaker: the last one played, counted from the song's first
    // (before the song has played a frame, its first).
    const RowStartAt x = RowPlaying(xmp.rows, h.played > songFrom ? h.played - songFrom - 1 : 0);
    if ((x.position != h.position || x.row != h.row) && ++wrong <= 5)
      ADD_FAILURE() << "tick " << h.tick << ": the show reads position " << h.position << " row " << h.row
                    << ", libxmp plays " << x;
    seen[static_cast<size_t>(x.position * RowsPerPattern + x.row)] = true;
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(std::count(seen.begin(), seen.begin() + 16 * RowsPerPattern, true), 16 * RowsPerPattern);

  // The run's sound, while the song played, is the file played by the show's renderer in the
  // pieces the run pulled (libopenmpt's mixing can round a sample by one where pieces of
  // another length end).
  const Bytes wav = AsBytes(ReadAll(s / "run.wav"));
  ASSERT_GE(wav.size(), 44 + 4 * heard.back().played);
  const uint64_t frames = heard.back().played - songFrom;
  kit::SongRenderer renderer;
  std::string error;
  ASSERT_TRUE(renderer.Open(f, Rate, 1, error)) << error;
  std::vector<int16_t> sound(2 * frames);
  for (size_t at = 0, i = 0; at < frames && i < pieces.size(); ++i) {
    const size_t n = std::min<size_t>(pieces[i], frames - at);
    renderer.Render(sound.data() + 2 * at, n);
    at += n;
  }
  EXPECT_EQ(std::memcmp(wav.data() + 44 + 4 * songFrom, sound.data(), 4 * frames), 0)
      << "the run's sound is not the file's";
}

// A run that ends before its song starts writes no song; one whose song started and then
// failed writes the whole song it was given. Neither leaves a temporary file.
TEST(CaptureSong, ARunEndedByTheKitWritesTheSongOnlyWhenItStarted) {
  struct Case {
    const char* operation;
    uint16_t code;
    bool written;
  };
  const Case cases[] = {{"SongPlay", soundPlayerFailure, false}, {"SyncStart", soundTimerFailure, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    Scratch s;
    platform::HeadlessOptions options;
    options.time = TimeOfDay{12, 0, 0, 0};
    options.echoStdout = false;
    options.failures[c.operation] = c.code;
    capture::FileSettings files;
    files.s3mFile = (s / "song.s3m").string();
    capture::FileRecorder recorder(files);
    recorder.Attach(options.feeds);
    platform::HeadlessRecord record;
    EXPECT_EQ(platform::RunHeadless(options, &ProgramMain, &record), 1);
    recorder.Finish();
    EXPECT_NE(record.standardOutput.find("Sound Error"), std::string::npos) << record.standardOutput;
    if (c.written) {
      EXPECT_EQ(ReadAll(s / "song.s3m").size(), FileBytes);
      EXPECT_EQ(s.Names(), std::vector<std::string>{"song.s3m"});
    } else {
      EXPECT_EQ(s.Names(), std::vector<std::string>{});
    }
  }
}

}  // namespace
}  // namespace retrace
