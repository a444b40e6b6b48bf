// S3M image building: the bytes against the S3M layout, rejection of corrupt modules, and
// playback of the result by two independent players that must agree on row timing.
#include <gtest/gtest.h>
#include <xmp.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <libopenmpt/libopenmpt.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/soundkit/s3m_image.hpp"
#include "platform/soundkit/song_renderer.hpp"

namespace retrace::kit {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Entry bytes of the packed row format.
Bytes Note(int ch, int note, int ins) {
  // The flag byte carries the channel in its low five bits, so ch must be 0 to 31. Flag 0x20
  // announces two bytes, note then instrument: Note(6, 0x50, 3) gives 26 50 03.
  return {static_cast<std::uint8_t>(0x20 | ch), static_cast<std::uint8_t>(note),
          static_cast<std::uint8_t>(ins)};
}
Bytes Vol(int ch, int vol) { return {static_cast<std::uint8_t>(0x40 | ch), static_cast<std::uint8_t>(vol)}; }
Bytes Cmd(int ch, int cmd, int info) {
  return {static_cast<std::uint8_t>(0x80 | ch), static_cast<std::uint8_t>(cmd),
          static_cast<std::uint8_t>(info)};
}
// With all three flags set, the data bytes must follow in this order: note, instrument, volume,
// command, info. ParsePackedRows counts on five bytes after such a flag byte.
Bytes Full(int ch, int note, int ins, int vol, int cmd, int info) {
  return {static_cast<std::uint8_t>(0xE0 | ch), static_cast<std::uint8_t>(note), static_cast<std::uint8_t>(ins),
          static_cast<std::uint8_t>(vol),       static_cast<std::uint8_t>(cmd),  static_cast<std::uint8_t>(info)};
}
// S3M numbers its effect letters from A = 1. A sets the speed in ticks per row, T the tempo in
// beats per minute, so kT with 0x96 means tempo 150.
constexpr int kA = 1, kT = 20;

struct PatternRows {
  std::array<Bytes, 64> rows;  // entry bytes of each row, without the terminating 0
  // Entries are appended, so two for the same channel in one row stay in the order they were
  // added. The row is not range checked and must be 0 to 63.
  void Add(int row, const Bytes& entry) { rows[row].insert(rows[row].end(), entry.begin(), entry.end()); }
  // Each row ends in a single 0 byte, so a pattern without entries packs to 64 zero bytes.
  Bytes Packed() const {
    Bytes out;
    for (const auto& r : rows) {
      out.insert(out.end(), r.begin(), r.end());
      out.push_back(0);
    }
    return out;
  }
  // A block as the stored image has it: length word L, the rows, then 2 bytes nothing reads.
  Bytes Block(std::size_t trailing = 2) const {
    Bytes data = Packed();
    // The stored length word leaves itself out but includes the trailing bytes, whereas the S3M
    // word includes itself and leaves them out. With two trailing bytes both come to the same
    // number: 66 for a pattern of empty rows.
    const std::size_t l = data.size() + trailing;
    Bytes b{static_cast<std::uint8_t>(l & 0xFF), static_cast<std::uint8_t>(l >> 8)};
    b.insert(b.end(), data.begin(), data.end());
    // The filler is not zero, so a reader that runs past row 63 would meet what looks like a full
    // entry for channel 14 instead of more empty rows.
    b.resize(b.size() + trailing, 0xEE);
    return b;
  }
};

// One 64-byte instrument record, written field by field at the kRec offsets. It starts as zeros,
// so unset bytes read as 0.
struct Record {
  std::array<std::uint8_t, 64> bytes{};
  Record(const char* file, const char* name, int length, int looped, int loopStart, int loopEnd, int volume,
         std::uint32_t c2) {
    // The terminator is not copied; the zeros already in the record end the text. The length is
    // not checked, so each string has to fit its field.
    std::memcpy(&bytes[kRecFileName], file, std::strlen(file));
    std::memcpy(&bytes[kRecSampleName], name, std::strlen(name));
    Set16(kRecSampleLength, length);
    Set16(kRecLoopStart, loopStart);
    Set16(kRecLoopEnd, loopEnd);
    bytes[kRecLooped] = static_cast<std::uint8_t>(looped);
    bytes[kRecDefaultVolume] = static_cast<std::uint8_t>(volume);
    // The rate is 32 bits, low byte first: 22150 is 0x5686 and is stored as 86 56 00 00.
    for (int i = 0; i < 4; ++i) bytes[kRecC2Rate + i] = static_cast<std::uint8_t>(c2 >> (8 * i));
  }
  void Set16(std::size_t at, int v) {
    bytes[at] = static_cast<std::uint8_t>(v & 0xFF);
    bytes[at + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
  }
};

// A small module owning its bytes; View() describes it by spans.
struct Fixture {
  Bytes name;
  std::vector<Record> records;
  std::vector<Bytes> samples;  // empty = not registered
  std::vector<Bytes> blocks;   // empty = pattern absent
  Bytes orders;
  std::array<std::int8_t, 32> panning{};
  // The view holds spans into the vectors here, and into ins and pats, so it is valid only while
  // those stay in place. After a change to them, View() has to be called again.
  ModuleView view;
  std::vector<InstrumentView> ins;
  std::vector<std::span<const std::uint8_t>> pats;
  std::vector<PatternRows> source;  // rows as written, for comparison

  Fixture() {
    const char* n = "fixture song";
    name.assign(n, n + std::strlen(n));
    name.resize(32, 0);
    records.emplace_back("PLUCK.SMP", "pluck", 358, 1, 210, 358, 63, 8463);
    // A slot without a sample still uses up instrument number 2, which makes the hat number 3 in
    // the patterns.
    records.emplace_back("", "", 0, 0, 0, 0, 63, 8363);
    records.emplace_back("HAT.SMP", "hat", 1000, 0, 0, 0, 32, 22150);
    samples.resize(3);
    // Unsigned 8-bit values around the midpoint 128, from 83 to 172: the first three are 83, 120
    // and 157.
    for (int i = 0; i < 358; ++i) samples[0].push_back(static_cast<std::uint8_t>(128 + ((i * 37) % 90) - 45));
    for (int i = 0; i < 1000; ++i) samples[2].push_back(static_cast<std::uint8_t>((i * 73 + 11) & 0xFF));
    samples[2].resize(1040, 0x55);  // the span may extend past the sample

    source.resize(4);
    PatternRows& p0 = source[0];
    // Volume 64 is put here on purpose: the image is expected to hold 63 in its place.
    p0.Add(0, Full(0, 0x40, 1, 64, 0, 0));
    p0.Add(0, Cmd(1, kA, 4));
    // From here the tempo is 150. The speed of 4 set in row 0 stays until row 48, so each timing
    // change can be checked separately.
    p0.Add(16, Cmd(2, kT, 0x96));
    p0.Add(48, Cmd(3, kA, 6));
    for (int r = 0; r < 64; r += 8) p0.Add(r, Note(6, 0x50, 3));
    PatternRows& p1 = source[1];
    p1.Add(0, Cmd(2, kT, 0x82));
    p1.Add(8, Note(0, 0x50, 3));
    p1.Add(40, Cmd(1, kA, 3));
    // Tempo 125 on the last row affects that row and then carries into the absent pattern, which
    // has no commands of its own.
    p1.Add(63, Cmd(2, kT, 0x7D));
    p1.Add(20, Vol(6, 30));
    PatternRows& p2 = source[2];
    p2.Add(0, Cmd(1, kA, 5));
    p2.Add(1, Note(0, 0x40, 9));   // instrument beyond the count: unchanged
    p2.Add(2, Note(0, 254, 0));    // stop
    p2.Add(3, Full(5, 0x31, 200, 70, 27, 9));  // instrument 200, volume 70, command 27
    p2.Add(10, Note(6, 0x40, 3));
    p2.Add(10, Vol(6, 10));        // same channel twice: the later flags count
    // The last block is empty although the order list plays pattern 3, so the builder has to
    // supply its rows.
    blocks = {p0.Block(), p1.Block(), p2.Block(), Bytes{}};
    // 254 is the S3M marker for a position to skip. It keeps its place in the list, so the
    // patterns play at positions 0, 2, 3 and 4.
    orders = {0, 254, 1, 3, 2};
    const std::int8_t pan[] = {-40, 40, -40, 40, -8, 0, 64};
    std::copy(std::begin(pan), std::end(pan), panning.begin());
    // Channel 7 lies just outside the channel count of 7. Its panning must not show in the image
    // until a test raises the count to 8.
    panning[7] = -64;
    view.channelCount = 7;
    view.flags = 0;
    view.globalVolume = 64;
    view.initialSpeed = 6;
    view.initialTempo = 125;
  }

  // Rebuilds the spans on each call, because tests resize or replace the vectors between
  // construction and use. Records and samples are paired by index, so samples needs at least as
  // many elements as records.
  const ModuleView& View() {
    ins.clear();
    for (std::size_t i = 0; i < records.size(); ++i) ins.push_back({records[i].bytes, samples[i]});
    pats.assign(blocks.begin(), blocks.end());
    view.name = name;
    view.channelPanning = panning;
    view.orders = orders;
    view.instruments = ins;
    view.patterns = pats;
    return view;
  }
};

// Little-endian read. at() throws when the offset is outside the image, so a short image fails the
// test rather than being read past its end.
std::uint16_t U16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b.at(at) | (b.at(at + 1) << 8)); }
std::uint32_t U32(const Bytes& b, std::size_t at) { return U16(b, at) | (std::uint32_t{U16(b, at + 2)} << 16); }

// Replaces the one occurrence of from in b by to (same size).
void Replace(Bytes& b, const Bytes& from, const Bytes& to) {
  ASSERT_EQ(from.size(), to.size());
  // The search gives the first match, so the sequence given must be unique in the packed rows for
  // the intended entry to change.
  const auto at = std::search(b.begin(), b.end(), from.begin(), from.end());
  ASSERT_NE(at, b.end());
  std::copy(to.begin(), to.end(), at);
}

// Bytes of the 64 rows of an S3M packed pattern at offset at; fails the test when malformed.
std::size_t ParsePackedRows(const Bytes& b, std::size_t at) {
  std::size_t i = at, rows = 0;
  while (rows < 64) {
    const std::uint8_t f = b.at(i++);
    if (f == 0) {
      ++rows;
      continue;
    }
    // Skips the data the flags announce: 2 bytes for 0x26, 5 for 0xE0. A nonzero byte with none of
    // the three flags, such as 0x01, is an entry without data and does not end the row.
    i += ((f & 0x20) ? 2 : 0) + ((f & 0x40) ? 1 : 0) + ((f & 0x80) ? 2 : 0);
  }
  return i - at;
}

TEST(S3mImage, HeaderOrdersPointersAndPanTable) {
  Fixture fx;
  Bytes s3m;
  ASSERT_EQ(BuildS3mImage(fx.View(), s3m), kS3mOk);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s3m.data())), "fixture song");
  EXPECT_EQ(s3m[0x1C], 0x1A);
  EXPECT_EQ(s3m[0x1D], 16);
  EXPECT_EQ(U16(s3m, 0x20), 6) << "5 orders padded to an even count";
  EXPECT_EQ(U16(s3m, 0x22), 3);
  EXPECT_EQ(U16(s3m, 0x24), 4);
  EXPECT_EQ(U16(s3m, 0x26), 0);
  // The tracker version word of Scream Tracker 3.20, the name libopenmpt is expected to report
  // further down.
  EXPECT_EQ(U16(s3m, 0x28), 0x1320);
  EXPECT_EQ(U16(s3m, 0x2A), 2);
  EXPECT_EQ(std::memcmp(&s3m[0x2C], "SCRM", 4), 0);
  EXPECT_EQ(s3m[0x30], 64);
  EXPECT_EQ(s3m[0x31], 6);
  EXPECT_EQ(s3m[0x32], 125);
  EXPECT_EQ(s3m[0x33] & 0x80, 0x80);
  EXPECT_GE(s3m[0x33] & 0x7F, 16);
  EXPECT_EQ(s3m[0x34], 16);
  EXPECT_EQ(s3m[0x35], 252);
  EXPECT_EQ(U16(s3m, 0x3E), 0);
  // Types 0 to 7 are left channels and 8 to 15 right ones, so the channels alternate between the
  // sides. 255 marks a channel as unused.
  const std::uint8_t channelTypes[7] = {0, 8, 1, 9, 2, 10, 3};
  for (int c = 0; c < 32; ++c) EXPECT_EQ(s3m[0x40 + c], c < 7 ? channelTypes[c] : 255) << "channel " << c;

  // The fifth order is followed by one 255, the end marker, which makes the count even.
  const Bytes orders{0, 254, 1, 3, 2, 255};
  EXPECT_EQ(Bytes(s3m.begin() + 0x60, s3m.begin() + 0x66), orders);
  // Six orders from 0x60 end at 0x66, three instrument pointers end at 0x6C and four pattern
  // pointers end at 0x74, where the panning table starts. The fixed 0x66 and 0x6C in the other
  // tests rest on the same counts.
  const std::size_t pan = 0x66 + 2 * 3 + 2 * 4;
  // Bit 0x20 says that a channel has a panning value, with 0 as left and 15 as right in the low
  // nibble. Hard left is therefore 0x20, distinct from the plain 0 of a channel without a value.
  const std::uint8_t nibbles[8] = {3, 12, 3, 12, 7, 7, 15, 0};
  for (int c = 0; c < 32; ++c)
    EXPECT_EQ(s3m[pan + c], c < 7 ? 0x20 | nibbles[c] : 0) << "pan of channel " << c;

  fx.view.flags = 0xFFFF;  // only the Amiga bit carries over
  fx.view.initialTempo = 32;
  fx.view.channelCount = 8;
  ASSERT_EQ(BuildS3mImage(fx.View(), s3m), kS3mOk);
  EXPECT_EQ(U16(s3m, 0x26), 16);
  EXPECT_EQ(s3m[0x32], 125) << "tempo 32 or less plays as 125";
  EXPECT_EQ(s3m[pan + 7], 0x20);
}

TEST(S3mImage, SampleHeadersAndDataLast) {
  Fixture fx;
  Bytes s3m;
  ASSERT_EQ(BuildS3mImage(fx.View(), s3m), kS3mOk);
  std::size_t lastPattern = 0;
  // Pointers count 16-byte paragraphs, so each is multiplied by 16 to get a file offset.
  for (int p = 0; p < 4; ++p) lastPattern = std::max<std::size_t>(lastPattern, U16(s3m, 0x6C + 2 * p) * 16u);

  struct Expect {
    std::uint32_t length, loopStart, loopEnd;
    int volume, flags;
    std::uint32_t c2;
    const char* file;
    const char* name;
  };
  const Expect expect[3] = {{358, 210, 358, 63, 1, 8463, "PLUCK.SMP", "pluck"},
                            {0, 0, 0, 63, 0, 8363, "", ""},
                            {1000, 0, 0, 32, 0, 22150, "HAT.SMP", "hat"}};
  std::size_t previousData = lastPattern;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::size_t h = U16(s3m, 0x66 + 2 * i) * 16u;
    // Stops before the unchecked reads below if the 80-byte header does not fit in the image.
    ASSERT_LE(h + 80, s3m.size());
    EXPECT_LT(h, U16(s3m, 0x6C) * 16u) << "instrument headers precede the patterns";
    EXPECT_EQ(s3m[h], 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(&s3m[h + 1]), expect[i].file);
    EXPECT_EQ(U32(s3m, h + 0x10), expect[i].length);
    EXPECT_EQ(U32(s3m, h + 0x14), expect[i].loopStart);
    EXPECT_EQ(U32(s3m, h + 0x18), expect[i].loopEnd);
    EXPECT_EQ(s3m[h + 0x1C], expect[i].volume);
    EXPECT_EQ(s3m[h + 0x1E], 0);
    EXPECT_EQ(s3m[h + 0x1F], expect[i].flags);
    EXPECT_EQ(U32(s3m, h + 0x20), expect[i].c2);
    EXPECT_EQ(U16(s3m, h + 0x28), expect[i].length ? 1 : 0) << "GUS address of a used slot";
    EXPECT_STREQ(reinterpret_cast<const char*>(&s3m[h + 0x30]), expect[i].name);
    EXPECT_EQ(std::memcmp(&s3m[h + 0x4C], "SCRS", 4), 0);
    // An empty slot has no data to locate, so its pointer is not examined and the order check goes
    // on from the previous sample.
    if (expect[i].length == 0) continue;
    // The data pointer is a 24-bit paragraph number with its high byte stored first, apart from
    // the low word: 01 and 0x0234 give 0x10234, which is offset 0x102340.
    const std::size_t data = ((std::size_t{s3m[h + 0x0D]} << 16) | U16(s3m, h + 0x0E)) * 16;
    EXPECT_GT(data, previousData) << "sample data comes after every pattern, in order";
    ASSERT_LE(data + expect[i].length, s3m.size());
    // Compares the recorded length only. For the hat that is 1000 of the 1040 bytes in its span.
    EXPECT_TRUE(std::equal(fx.samples[i].begin(), fx.samples[i].begin() + expect[i].length, s3m.begin() + data));
    previousData = data;
  }
}

TEST(S3mImage, PatternsCountTheirLengthWordAndKeepTheRows) {
  Fixture fx;
  Bytes s3m;
  ASSERT_EQ(BuildS3mImage(fx.View(), s3m), kS3mOk);
  // The rows as written, with the bytes S3M players could read differently normalised.
  std::vector<Bytes> expected;
  for (auto& rows : fx.source) expected.push_back(rows.Packed());
  Replace(expected[0], Full(0, 0x40, 1, 64, 0, 0), Full(0, 0x40, 1, 63, 0, 0));
  // Instrument 9 does not exist among three, so the entry keeps its note and gets instrument 0.
  Replace(expected[2], Note(0, 0x40, 9), Note(0, 0x40, 0));
  // Three values change here: instrument 200 becomes 0, volume 70 becomes 63 and command 27
  // becomes 0. The info byte 9 stays, so the entry keeps its size.
  Replace(expected[2], Full(5, 0x31, 200, 70, 27, 9), Full(5, 0x31, 0, 63, 0, 9));

  for (int p = 0; p < 4; ++p) {
    SCOPED_TRACE(p);
    const std::size_t at = U16(s3m, 0x6C + 2 * p) * 16u;
    ASSERT_GT(at, 0u);
    const std::size_t length = U16(s3m, at);
    const std::size_t rows = ParsePackedRows(s3m, at + 2);
    EXPECT_EQ(length, 2 + rows) << "the length word counts itself and the rows, not the trailing bytes";
    const Bytes got(s3m.begin() + at + 2, s3m.begin() + at + 2 + rows);
    if (p == 3)
      EXPECT_EQ(got, Bytes(64, 0)) << "an absent pattern is 64 empty rows";
    else
      EXPECT_EQ(got, expected[p]);
  }
}

TEST(S3mImage, PatternFlagsPerRowAndChannel) {
  Fixture fx;
  std::uint8_t flags[64][32];
  // Each cell is expected to hold the whole flag byte, channel bits included: a note on channel 6
  // gives 0x26, not 0x20.
  PatternFlags(fx.blocks[0], 7, flags);
  for (int r = 0; r < 64; ++r) {
    EXPECT_EQ(flags[r][6], r % 8 == 0 ? 0x26 : 0) << "row " << r;
    EXPECT_EQ(flags[r][0], r == 0 ? 0xE0 : 0) << "row " << r;
    EXPECT_EQ(flags[r][1], r == 0 ? 0x81 : 0) << "row " << r;
  }
  PatternFlags(fx.blocks[2], 7, flags);
  // The row has 0x26 followed by 0x46. The second replaces the first; merging them would give
  // 0x66.
  EXPECT_EQ(flags[10][6], 0x46) << "the later entry of a channel counts";
  EXPECT_EQ(flags[3][5], 0xE5);
  EXPECT_EQ(flags[11][6], 0);

  Bytes bad = fx.blocks[0];
  bad.resize(bad.size() - 40);
  // The array still holds the flags of pattern 2, so zeros afterwards show that a rejected block
  // clears old contents.
  PatternFlags(bad, 7, flags);
  for (auto& row : flags)
    for (auto f : row) ASSERT_EQ(f, 0) << "a block that does not pass gives no flags";
}

// One way to damage a valid fixture, and the code it must give.
struct CorruptCase {
  const char* what;
  std::uint16_t code;
  std::function<void(Fixture&)> mutate;
  bool patternCheck = false;  // CheckPatternBlock on block 0 gives the code too
};

Bytes Block63Rows() {
  PatternRows rows;
  Bytes data = rows.Packed();
  // Drops the last row's terminator. The length word is taken afterwards and matches the 63 bytes
  // left, so the row count alone is wrong.
  data.pop_back();
  const std::size_t l = data.size();
  Bytes b{static_cast<std::uint8_t>(l), static_cast<std::uint8_t>(l >> 8)};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// A block whose 64 rows take rowBytes bytes: row 0 full of 1-byte entries (flags only).
Bytes LongRows(std::size_t rowBytes) {
  const std::size_t l = rowBytes;
  Bytes b{static_cast<std::uint8_t>(l & 0xFF), static_cast<std::uint8_t>(l >> 8)};
  // The first rowBytes - 64 bytes are entries, and the 64 zeros after them end the rows: 65,533
  // gives 65,469 entries. Anything under 64 would wrap the unsigned size.
  b.resize(2 + rowBytes - 64, 0x01);
  b.resize(2 + rowBytes, 0);
  return b;
}

TEST(S3mImage, CorruptModulesAreRejected) {
  const std::vector<CorruptCase> cases = {
      {"block shorter than its length word", kS3mBadPatternLength, [](Fixture& f) { f.blocks[0].resize(1); }, true},
      {"length word larger than the span", kS3mBadPatternLength,
       [](Fixture& f) { f.blocks[0].pop_back(); }, true},
      {"truncated block", kS3mBadPatternLength, [](Fixture& f) { f.blocks[0].resize(f.blocks[0].size() / 2); }, true},
      {"63 rows", kS3mBadPatternRows, [](Fixture& f) { f.blocks[0] = Block63Rows(); }, true},
      {"length word too short for the rows", kS3mBadPatternRows,
       [](Fixture& f) { f.blocks[0][0] = static_cast<std::uint8_t>(f.blocks[0][0] - 3); }, true},
      {"channel >= ChannelCount", kS3mBadPatternChannel,
       [](Fixture& f) {
         PatternRows r;
         // Channels count from 0, so 7 is the first number outside a module of seven channels.
         r.Add(5, Note(7, 0x40, 1));
         f.blocks[0] = r.Block();
       },
       true},
      {"entry running past the end", kS3mBadPatternEntry,
       [](Fixture& f) {
         PatternRows r;
         // Without trailing bytes the block ends exactly at the terminator of row 63, which the
         // next line overwrites.
         Bytes b = r.Block(0);
         b.back() = 0xE1;  // last row's terminator becomes a 6-byte entry
         f.blocks[0] = b;
       },
       true},
      {"rows too long for an S3M length word", kS3mTooLarge, [](Fixture& f) { f.blocks[0] = LongRows(65534); }},
      {"order entry >= PatternCount", kS3mBadOrderList, [](Fixture& f) { f.orders[2] = 4; }},
      {"order list empty", kS3mBadOrderList, [](Fixture& f) { f.orders.clear(); }},
      {"song ends before any pattern", kS3mBadOrderList, [](Fixture& f) { f.orders = {254, 255, 0}; }},
      {"loop end != length", kS3mBadInstrument, [](Fixture& f) { f.records[0].Set16(kRecLoopEnd, 357); }},
      {"loop start == loop end", kS3mBadInstrument, [](Fixture& f) { f.records[0].Set16(kRecLoopStart, 358); }},
      {"sample length beyond its span", kS3mBadInstrument, [](Fixture& f) { f.samples[0].resize(357); }},
      {"looped value 2", kS3mBadInstrument, [](Fixture& f) { f.records[2].bytes[kRecLooped] = 2; }},
      {"default volume 64", kS3mBadInstrument, [](Fixture& f) { f.records[2].bytes[kRecDefaultVolume] = 64; }},
      {"C2 rate 0", kS3mBadInstrument, [](Fixture& f) { f.records[1].Set16(kRecC2Rate, 0); }},
      {"C2 rate 65536", kS3mBadInstrument,
       [](Fixture& f) {
         f.records[2].Set16(kRecC2Rate, 0);
         // The rate's high word becomes 1 and its low word is 0, giving 65536, one more than 16
         // bits hold.
         f.records[2].Set16(kRecC2Rate + 2, 1);
       }},
      {"channel count 0", kS3mBadChannelCount, [](Fixture& f) { f.view.channelCount = 0; }},
      {"channel count 33", kS3mBadChannelCount, [](Fixture& f) { f.view.channelCount = 33; }},
      {"speed 0", kS3mBadSongSettings, [](Fixture& f) { f.view.initialSpeed = 0; }},
      {"global volume 65", kS3mBadSongSettings, [](Fixture& f) { f.view.globalVolume = 65; }},
      {"panning +65", kS3mBadSongSettings, [](Fixture& f) { f.panning[3] = 65; }},
      {"255 patterns", kS3mTooLarge, [](Fixture& f) { f.blocks.resize(255); }},
      {"patterns past the first MiB", kS3mTooLarge, [](Fixture& f) { f.blocks.assign(17, LongRows(65533)); }},
      {"255 orders", kS3mTooLarge, [](Fixture& f) { f.orders.resize(255, 0); }},
      {"instruments beyond 99", kS3mTooLarge,
       [](Fixture& f) {
         f.records.resize(100, f.records[2]);
         // Samples must grow along with the records, since View() reads samples[i] for each
         // record.
         f.samples.resize(100);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture fx;
    c.mutate(fx);
    // Starts with contents, so that the empty check below shows a rejected module leaves no old or
    // partial image behind.
    Bytes out{1, 2, 3};
    // The view is made after the damage, so its spans describe the changed vectors.
    const ModuleView& view = fx.View();
    EXPECT_EQ(BuildS3mImage(view, out), c.code) << S3mErrorText(c.code);
    EXPECT_TRUE(out.empty());
    if (c.patternCheck) {
      EXPECT_EQ(CheckPatternBlock(fx.blocks[0], 7), c.code);
    }
  }
  Fixture fx;
  const ModuleView& view = fx.View();
  // The edit has to follow View(), which would rebuild ins. The view spans the same vector, so it
  // sees the shortened record.
  fx.ins[1].record = fx.ins[1].record.first(63);
  Bytes out;
  EXPECT_EQ(BuildS3mImage(view, out), kS3mBadInstrument) << "record shorter than 64 bytes";
}

TEST(S3mImage, ErrorTextsAreDistinct) {
  std::vector<std::string> texts;
  for (std::uint16_t c = 1; c <= kS3mTooLarge; ++c) {
    texts.emplace_back(S3mErrorText(c));
    // 0xFFFF stands for an unknown code, so this fails when a real code has no text of its own.
    EXPECT_NE(texts.back(), S3mErrorText(0xFFFF)) << c;
  }
  // std::unique compares neighbours only, so equal texts have to be brought together first.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(std::unique(texts.begin(), texts.end()), texts.end());
  EXPECT_EQ(S3mErrorText(kS3mBadPatternRows), "Invalid pattern data in module");
}

TEST(S3mImage, CheckPatternBlockGivesRowBytes) {
  Fixture fx;
  std::size_t rows = 0;
  ASSERT_EQ(CheckPatternBlock(fx.blocks[1], 7, &rows), kS3mOk);
  EXPECT_EQ(rows, fx.source[1].Packed().size()) << "the 2 trailing bytes are not rows";
  EXPECT_EQ(CheckPatternBlock(fx.blocks[1], 0), kS3mBadChannelCount);
  Bytes empty;
  // An empty block is an error in this check, although the builder accepts one in a module as an
  // absent pattern.
  EXPECT_EQ(CheckPatternBlock(empty, 7), kS3mBadPatternLength);
  // The longest rows an S3M length word can count: 65,533 bytes.
  Fixture big;
  big.blocks[0] = LongRows(65533);
  Bytes s3m;
  ASSERT_EQ(BuildS3mImage(big.View(), s3m), kS3mOk);
  // 65,533 row bytes plus the two of the length word make 65,535, the largest value the word can
  // hold.
  EXPECT_EQ(U16(s3m, U16(s3m, 0x6C) * 16u), 0xFFFF);
}

// libopenmpt applies Scream Tracker 3.20 rules only when it takes the file for one; order
// counts that are multiples of 16 are where another tracker's files look alike.
TEST(S3mImage, LibopenmptReadsItAsScreamTracker320) {
  for (std::size_t orders : {5u, 16u, 32u, 254u}) {
    SCOPED_TRACE(orders);
    Fixture fx;
    // Keeps the five orders and adds plays of pattern 2. 254 is the longest list tried here, and
    // the rejection cases show 255 refused.
    fx.orders.resize(orders, 2);
    Bytes s3m;
    ASSERT_EQ(BuildS3mImage(fx.View(), s3m), kS3mOk);
    std::ostringstream log;
    openmpt::module m(s3m.data(), s3m.size(), log);
    EXPECT_EQ(m.get_metadata("tracker"), "Scream Tracker 3.20 (SB)");
    // The end marker used as padding is not counted: five orders are reported as five, though the
    // image stores six.
    EXPECT_EQ(m.get_num_orders(), static_cast<std::int32_t>(orders));
    EXPECT_EQ(m.get_num_samples(), 3);
    EXPECT_EQ(m.get_num_channels(), 7);
    // The loader writes its warnings to this stream, so empty text means that it had none.
    EXPECT_EQ(log.str(), "");
  }
}

// Row starts (position, row, output frame) reported by each player over one pass of the song.
struct RowStartAt {
  int position, row;
  std::uint64_t frame;
};

// A tick lasts rate * 2.5 / tempo frames: 882 at tempo 125, 735 at 150 and about 848 at 130.
constexpr int kRate = 44100;

std::vector<RowStartAt> OpenmptRowStarts(const Bytes& s3m, std::size_t rowsWanted) {
  SongRenderer r;
  std::string error;
  EXPECT_TRUE(r.Open(s3m, kRate, 1, error)) << error;
  std::vector<RowStartAt> out;
  std::vector<std::int16_t> buffer(2 * 4096);
  std::uint64_t scanned = 0;
  // The limit of 60 seconds ends the loop when rows fail to appear. One pass of the fixture takes
  // about 21 seconds.
  while (out.size() < rowsWanted && r.FramesRendered() < 60ull * kRate) {
    r.Render(buffer.data(), 4096);
    // scanned carries over from one buffer to the next, so each rendered frame is looked up once
    // and a row start is found wherever it falls in a buffer.
    for (; scanned < r.FramesRendered() && out.size() < rowsWanted; ++scanned) {
      const RowPosition p = r.RowAt(scanned);
      if (p.known && p.startFrame == scanned) out.push_back({p.position, p.row, p.startFrame});
    }
  }
  return out;
}

std::vector<RowStartAt> XmpRowStarts(const Bytes& s3m, std::size_t rowsWanted) {
  std::vector<RowStartAt> out;
  xmp_context ctx = xmp_create_context();
  EXPECT_EQ(xmp_load_module_from_memory(ctx, s3m.data(), static_cast<long>(s3m.size())), 0);
  EXPECT_EQ(xmp_start_player(ctx, kRate, 0), 0);
  std::uint64_t frames = 0;
  // No row has these values, so the first tick always counts as a row start.
  int lastPos = -1, lastRow = -1;
  xmp_frame_info fi;
  while (out.size() < rowsWanted && frames < 60ull * kRate) {
    if (xmp_play_frame(ctx) != 0) break;
    xmp_get_frame_info(ctx, &fi);
    // Each call plays one tick and a row lasts several, so a start is recorded only when the
    // position or row changes.
    if (fi.pos != lastPos || fi.row != lastRow) {
      // frames does not include the current tick yet, so it is the output frame at which the row
      // begins.
      out.push_back({fi.pos, fi.row, frames});
      lastPos = fi.pos;
      lastRow = fi.row;
    }
    frames += static_cast<std::uint64_t>(fi.buffer_size) / 4;  // 16-bit stereo
  }
  xmp_end_player(ctx);
  xmp_release_module(ctx);
  xmp_free_context(ctx);
  return out;
}

TEST(S3mImage, TwoPlayersAgreeOnRowStarts) {
  Fixture fx;
  Bytes s3m;
  ASSERT_EQ(BuildS3mImage(fx.View(), s3m), kS3mOk);
  // One pass (4 patterns of 64 rows; position 1 is skipped) and the first row after the loop.
  const std::size_t rows = 4 * 64 + 1;
  const auto mpt = OpenmptRowStarts(s3m, rows);
  const auto xmp = XmpRowStarts(s3m, rows);
  // The loop below indexes both lists up to rows, so a short one has to stop the test here.
  ASSERT_EQ(mpt.size(), rows);
  ASSERT_EQ(xmp.size(), rows);
  const int positionOf[4] = {0, 2, 3, 4};
  std::int64_t worst = 0;
  for (std::size_t i = 0; i < rows; ++i) {
    SCOPED_TRACE(i);
    // Row 256 is the first after the loop and is back at position 0. It is handled apart because
    // 256 / 64 is 4, outside positionOf.
    const int expectPos = i == rows - 1 ? 0 : positionOf[i / 64];
    EXPECT_EQ(mpt[i].position, expectPos);
    EXPECT_EQ(mpt[i].row, static_cast<int>(i % 64));
    EXPECT_EQ(xmp[i].position, mpt[i].position);
    EXPECT_EQ(xmp[i].row, mpt[i].row);
    // Within one tick: the shortest tick here is at tempo 150, 735 frames.
    const auto diff = static_cast<std::int64_t>(xmp[i].frame) - static_cast<std::int64_t>(mpt[i].frame);
    EXPECT_LE(std::abs(diff), 735);
    worst = std::max<std::int64_t>(worst, std::abs(diff));
  }
  RecordProperty("worst_row_start_difference_frames", std::to_string(worst));
  // Hand-computed starts: speed 4 at 882-frame ticks for rows 0..15, tempo 150 (735) from row
  // 16, speed 6 from row 48; pattern 1 at tempo 130 (848-frame ticks), speed 3 from its row 40,
  // tempo 125 on its row 63; the absent pattern then plays 64 empty rows.
  EXPECT_EQ(mpt[16].frame, 16u * 4 * 882);
  // Row 16 starts at frame 56,448, and 32 rows of 4 ticks at 735 frames add 94,080, so row 48
  // starts at 150,528.
  EXPECT_EQ(mpt[48].frame, mpt[16].frame + 32u * 4 * 735);
  EXPECT_EQ(mpt[64].frame, mpt[48].frame + 16u * 6 * 735);
  // The 64 rows split into 40 at speed 6, 23 at speed 3 and the last one, whose tempo change
  // already applies to its own three ticks.
  EXPECT_EQ(mpt[128].frame, mpt[64].frame + 40u * 6 * 848 + 23u * 3 * 848 + 3 * 882);
  EXPECT_EQ(mpt[192].frame, mpt[128].frame + 64u * 3 * 882);
}

}  // namespace
}  // namespace retrace::kit
