// Song renderer: its row timeline against libopenmpt's own report, chunking independence,
// the loop back to position 0, the bounded timeline, and concurrent use.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <libopenmpt/libopenmpt.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/soundkit/s3m_image.hpp"
#include "platform/soundkit/song_renderer.hpp"

namespace retrace::kit {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kRate = 44100;
// S3M numbers its effect letters from A = 1, so these are effect A (set speed) and effect T (set
// tempo).
constexpr std::uint8_t kA = 1, kT = 20;

struct Entry {
  int row;
  Bytes bytes;
};

// Packs one pattern: the entries of each row in list order, then a 0 that ends the row. An entry
// whose row is outside 0..63 is dropped without notice. An empty list still gives 64 zero bytes,
// one per empty row.
Bytes Block(const std::vector<Entry>& entries) {
  Bytes data;
  for (int r = 0; r < 64; ++r) {
    for (const auto& e : entries)
      if (e.row == r) data.insert(data.end(), e.bytes.begin(), e.bytes.end());
    data.push_back(0);
  }
  Bytes b(2 + data.size());
  // The length goes in front, low byte first, and does not count its own two bytes: 64 empty rows
  // give 64, 0.
  b[0] = static_cast<std::uint8_t>(data.size() & 0xFF);
  b[1] = static_cast<std::uint8_t>(data.size() >> 8);
  std::copy(data.begin(), data.end(), b.begin() + 2);
  return b;
}

// The first byte holds the channel in its low bits and flags for what follows: 0x80 for an effect
// and its value, 0x20 for a note and an instrument (here instrument 1).
Bytes Cmd(int ch, std::uint8_t cmd, std::uint8_t info) { return {static_cast<std::uint8_t>(0x80 | ch), cmd, info}; }
Bytes Note(int ch, std::uint8_t note) { return {static_cast<std::uint8_t>(0x20 | ch), note, 1}; }

// A song of two patterns with tempo and speed changes, one looped instrument.
struct Song {
  std::array<std::uint8_t, 64> record{};
  Bytes sample;
  std::vector<Bytes> blocks;
  Bytes orders{0, 1};
  std::array<std::int8_t, 32> panning{-64, 64, -20, 20};
  std::uint8_t speed = 2, tempo = 125;

  Song() {
    // A square wave with a period of 40 bytes, unsigned around 128: twenty bytes of 188, then
    // twenty of 68.
    for (int i = 0; i < 400; ++i) sample.push_back(static_cast<std::uint8_t>(128 + ((i % 40) < 20 ? 60 : -60)));
    // Values above 255 are split low byte first: 400 becomes 0x90, 1. The 400 must stay equal to
    // the number of sample bytes pushed above.
    record[49] = 400 & 0xFF;
    record[50] = 400 >> 8;
    record[51] = 100;
    record[53] = 400 & 0xFF;
    record[54] = 400 >> 8;
    record[55] = 1;
    record[56] = 50;
    record[57] = 8363 & 0xFF;
    record[58] = 8363 >> 8;
    blocks.push_back(Block({{0, Cmd(0, kT, 0x82)}, {0, Note(1, 0x40)}, {20, Cmd(0, kT, 0xFF)},
                            {20, Note(2, 0x47)}, {40, Cmd(0, kT, 0x21)}, {50, Note(3, 0x30)}}));
    // Row 0 changes the speed but not the tempo, so tempo 33 from row 40 of the first pattern
    // carries on up to row 32. Speed and tempo change together there, which takes two channels, as
    // a channel has one effect per row.
    blocks.push_back(Block({{0, Cmd(0, kA, 1)}, {0, Note(0, 0x44)}, {32, Cmd(0, kA, 3)}, {32, Cmd(1, kT, 0x96)},
                            {63, Note(1, 0x52)}}));
  }

  // The views point into this Song and into locals, so they serve only during the build. The image
  // is returned by value, which lets a test write Song().S3m() on a temporary.
  Bytes S3m() const {
    const InstrumentView ins{record, sample};
    std::vector<std::span<const std::uint8_t>> pats(blocks.begin(), blocks.end());
    ModuleView m;
    m.channelCount = 4;
    m.initialSpeed = speed;
    m.initialTempo = tempo;
    m.channelPanning = panning;
    m.orders = orders;
    m.instruments = std::span(&ins, 1);
    m.patterns = pats;
    Bytes out;
    EXPECT_EQ(BuildS3mImage(m, out), kS3mOk);
    return out;
  }
};

// Hand-computed length of one pass: pattern 0 at speed 2 with 848-frame ticks (tempo 130) for
// rows 0..19, 432 (tempo 255) for rows 20..39, 3340 (tempo 33) for rows 40..63; pattern 1 at
// speed 1, tempo 33 for rows 0..31, then speed 3 with 735-frame ticks (tempo 150).
constexpr std::uint64_t kPassFrames = 20 * 2 * 848 + 20 * 2 * 432 + 24 * 2 * 3340 + 32 * 3340 + 32 * 3 * 735;

// Hands back the same renderer so that the call can stand inside RenderAll. A failed open is
// reported but does not stop the test.
SongRenderer& Opened(SongRenderer& r, const Bytes& s3m, int rate = kRate, int interpolation = 1) {
  std::string error;
  EXPECT_TRUE(r.Open(s3m, rate, interpolation, error)) << error;
  return r;
}

// Stereo takes two values per frame, hence the factor 2. The last call is shortened to fit:
// 418,960 frames in chunks of 1000 end with one of 960. A chunk of 0 would loop forever.
void RenderAll(SongRenderer& r, std::vector<std::int16_t>& out, std::size_t frames, std::size_t chunk) {
  out.resize(2 * frames);
  for (std::size_t done = 0; done < frames; done += chunk) r.Render(out.data() + 2 * done, std::min(chunk, frames - done));
}

TEST(SongRenderer, TimelineMatchesLibopenmptFrameByFrame) {
  const Bytes s3m = Song().S3m();
  SongRenderer r;
  Opened(r, s3m);
  const std::size_t frames = kPassFrames + 30000;  // past the loop
  std::vector<std::int16_t> out;
  RenderAll(r, out, frames, 1000);
  ASSERT_EQ(r.FramesRendered(), frames);

  // Reference: one frame at a time, libopenmpt's order and row describe that frame's tick.
  std::ostringstream log;
  openmpt::module ref(s3m.data(), s3m.size(), log);
  // Without endless repeat the reference would stop at the end of the song, and the read below
  // would return 0 past the loop.
  ref.set_repeat_count(-1);
  ref.set_render_param(openmpt::module::RENDER_INTERPOLATIONFILTER_LENGTH, 1);
  ref.ctl_set_integer("dither", 0);
  std::int16_t one[2];
  // No real order or row is -1, so frame 0 counts as a row start.
  int lastOrder = -1, lastRow = -1;
  std::uint64_t rowStarts = 0, lastStart = 0;
  for (std::uint64_t f = 0; f < frames; ++f) {
    ASSERT_EQ(ref.read_interleaved_stereo(kRate, 1, one), 1u);
    const int order = ref.get_current_order(), row = ref.get_current_row();
    if (order != lastOrder || row != lastRow) {
      ++rowStarts;
      lastStart = f;
      lastOrder = order;
      lastRow = row;
    }
    const RowPosition p = r.RowAt(f);
    ASSERT_TRUE(p.known) << f;
    ASSERT_EQ(p.position, order) << "frame " << f;
    ASSERT_EQ(p.row, row) << "frame " << f;
    ASSERT_EQ(p.pattern, ref.get_current_pattern()) << "frame " << f;
    ASSERT_EQ(p.startFrame, lastStart) << "frame " << f;
  }
  // One pass has 2 * 64 = 128 rows, so a higher count shows that the comparison went past the
  // loop.
  EXPECT_GT(rowStarts, 128u);
}

TEST(SongRenderer, SmallRendersEqualOneLargeRender) {
  const Bytes s3m = Song().S3m();
  // Pattern 0 ends at frame 211,520, so this covers its three tempos and the first rows of pattern
  // 1.
  const std::size_t frames = 250000;
  SongRenderer whole, pieces;
  std::vector<std::int16_t> a, b(2 * frames);
  RenderAll(Opened(whole, s3m, kRate, 8), a, frames, frames);
  Opened(pieces, s3m, kRate, 8);
  // Sizes around 882, a tick at tempo 125, and one frame short of the 432 and 3340 ticks, so that
  // calls end at many different points within a tick.
  const std::size_t sizes[] = {1, 2, 881, 882, 883, 4096, 17, 431, 3339};
  for (std::size_t done = 0, i = 0; done < frames; ++i) {
    const std::size_t n = std::min(sizes[i % std::size(sizes)], frames - done);
    pieces.Render(b.data() + 2 * done, n);
    done += n;
  }
  std::size_t loud = 0;
  // Two silent buffers would also be equal, so the nonzero values are counted first.
  for (auto s : a) loud += s != 0;
  EXPECT_GT(loud, frames / 2) << "the song makes sound";
  EXPECT_TRUE(a == b) << "samples differ";
  // The shortest row here is 2 * 432 = 864 frames, so steps of 97 land in every row.
  for (std::uint64_t f = 0; f < frames; f += 97) {
    const RowPosition x = whole.RowAt(f), y = pieces.RowAt(f);
    ASSERT_EQ(x.startFrame, y.startFrame) << f;
    ASSERT_EQ(x.position, y.position) << f;
    ASSERT_EQ(x.row, y.row) << f;
  }
}

TEST(SongRenderer, RowAtAcrossTheLoopBackToPositionZero) {
  const Bytes s3m = Song().S3m();
  SongRenderer r;
  std::vector<std::int16_t> out;
  RenderAll(Opened(r, s3m), out, kPassFrames + 20000, 4096);

  const RowPosition last = r.RowAt(kPassFrames - 1);
  EXPECT_EQ(last.position, 1);
  EXPECT_EQ(last.row, 63);
  EXPECT_EQ(last.pattern, 1);
  // The last row lasts three ticks of 735 frames, so it starts at frame 386,755.
  EXPECT_EQ(last.startFrame, kPassFrames - 3 * 735);
  const RowPosition first = r.RowAt(kPassFrames);
  EXPECT_EQ(first.position, 0);
  EXPECT_EQ(first.row, 0);
  EXPECT_EQ(first.pattern, 0);
  EXPECT_EQ(first.startFrame, kPassFrames) << "no gap at the jump back";
  const RowPosition next = r.RowAt(kPassFrames + 19999);
  EXPECT_EQ(next.position, 0);
  EXPECT_GT(next.row, 0);
  // Position 0, row 0 has now been played twice; an early frame must still give the first pass.
  EXPECT_EQ(r.RowAt(0).startFrame, 0u);
  EXPECT_EQ(r.RowAt(0).row, 0);
  // Frames not rendered yet give the newest row.
  EXPECT_EQ(r.RowAt(~std::uint64_t{0}).startFrame, next.startFrame);
}

TEST(SongRenderer, TimelineKeepsTheNewestRowStarts) {
  // Speed 1, tempo 255 at 8,000 Hz: a row start every 78 frames.
  Song fast;
  fast.speed = 1;
  fast.tempo = 255;
  // These patterns hold no effects, so speed and tempo stay as set and each row is one tick.
  fast.blocks = {Block({{0, Note(0, 0x40)}}), Block({})};
  const Bytes s3m = fast.S3m();
  SongRenderer r;
  const std::size_t rows = SongRenderer::kTimelineCapacity + 1000;
  std::vector<std::int16_t> out;
  RenderAll(Opened(r, s3m, 8000), out, rows * 78, 256);
  // With 1000 rows too many, the oldest start kept is that of row 1000, at frame 78,000. The frame
  // before it belongs to a dropped row. In its pattern that is row 1000 % 64 = 40.
  const std::uint64_t oldestKept = (rows - SongRenderer::kTimelineCapacity) * 78;
  EXPECT_FALSE(r.RowAt(0).known);
  EXPECT_FALSE(r.RowAt(oldestKept - 1).known);
  const RowPosition p = r.RowAt(oldestKept);
  ASSERT_TRUE(p.known);
  EXPECT_EQ(p.startFrame, oldestKept);
  EXPECT_EQ(p.row, (rows - SongRenderer::kTimelineCapacity) % 64);
  EXPECT_EQ(r.RowAt(rows * 78 - 1).startFrame, (rows - 1) * 78);
}

TEST(SongRenderer, OpenFailuresLeaveItClosedAndSilent) {
  const Bytes good = Song().S3m();
  struct Case {
    const char* what;
    Bytes data;
    int rate, interpolation;
  } cases[] = {
      {"not a module", Bytes(300, 0x5A), kRate, 8},
      {"empty", Bytes{}, kRate, 8},
      {"rate 0", good, 0, 8},
      {"interpolation 3", good, kRate, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SongRenderer r;
    std::string error;
    EXPECT_FALSE(r.Open(c.data, c.rate, c.interpolation, error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(r.IsOpen());
    // Filled with 7 so that zeros can only come from Render, which must write silence and count
    // the frames even when closed.
    std::vector<std::int16_t> out(2 * 100, 7);
    r.Render(out.data(), 100);
    EXPECT_EQ(std::count(out.begin(), out.end(), 0), 200);
    EXPECT_EQ(r.FramesRendered(), 100u);
    EXPECT_FALSE(r.RowAt(50).known);
  }
}

TEST(SongRenderer, RowAtWhileAnotherThreadRenders) {
  const Bytes s3m = Song().S3m();
  SongRenderer shared, alone;
  Opened(shared, s3m);
  Opened(alone, s3m);
  constexpr std::size_t kChunk = 512, kChunks = 400;
  std::atomic<bool> queried{false};
  std::thread audio([&] {
    std::vector<std::int16_t> buffer(2 * kChunk);
    for (std::size_t i = 0; i < kChunks; ++i) {
      shared.Render(buffer.data(), kChunk);
      // However the threads are scheduled, the reader gets to ask while rendering goes on.
      while (i == 0 && !queried.load()) std::this_thread::yield();
    }
  });
  // The newest frame rendered always has a known row, and rows never go back in time.
  std::uint64_t lastStart = 0, queries = 0, bad = 0;
  while (shared.FramesRendered() < kChunk * kChunks) {
    const std::uint64_t f = shared.FramesRendered();
    // Before the first chunk is counted, f - 1 would wrap round to the largest 64-bit value.
    if (f == 0) continue;
    const RowPosition p = shared.RowAt(f - 1);
    // Counted rather than asserted: an ASSERT would leave the test with the thread still joinable,
    // which ends the whole process.
    if (!p.known || p.startFrame > f - 1 || p.startFrame < lastStart) ++bad;
    lastStart = p.startFrame;
    ++queries;
    queried.store(true);
  }
  audio.join();
  EXPECT_GT(queries, 0u);
  EXPECT_EQ(bad, 0u);
  std::vector<std::int16_t> out;
  RenderAll(alone, out, kChunk * kChunks, kChunk);
  // Being queried while rendering must not have changed the timeline, so it has to match that of a
  // renderer used by one thread.
  for (std::uint64_t f = 0; f < kChunk * kChunks; f += 101) {
    ASSERT_EQ(shared.RowAt(f).startFrame, alone.RowAt(f).startFrame) << f;
    ASSERT_EQ(shared.RowAt(f).row, alone.RowAt(f).row) << f;
  }
}

}  // namespace
}  // namespace retrace::kit
