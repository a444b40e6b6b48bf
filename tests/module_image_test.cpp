// Checks the committed module image: the stored layout the show loads, the song
// settings and instrument records it relies on, and that every pattern is one the
// player reads cleanly and that drives the line web's beat pulse.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#ifndef RETRACE_SOURCE_DIR
#error "RETRACE_SOURCE_DIR must name the repository root"
#endif

namespace {

// The fixture reads the whole image before each test, checks its size, then walks the pattern
// blocks into parsed entries, finding each block from the length of the one before. The tests
// compare the header, orders, instrument records, entries and decoded samples with fixed
// expectations, so an image that changes on purpose needs the constants and tables here changed
// with it. The section offsets are written out as literals, and the first test ties them to the
// counts and lengths stored in the image.
constexpr std::size_t kHeaderSize = 105;
constexpr std::size_t kOrdersAt = 105;
constexpr std::size_t kSongLength = 20;
constexpr std::size_t kInstrumentsAt = 125;
constexpr std::size_t kInstrumentCount = 5;
constexpr std::size_t kRecordSize = 64;
constexpr std::size_t kPatternsAt = 445;
constexpr std::size_t kPatternCount = 12;
// Takes in the twelve 2-byte length words as well as the blocks they measure: 445 + 8763 = 9208,
// where the used flags begin.
constexpr std::size_t kPatternBytes = 8763;
constexpr std::size_t kUsedAt = 9208;
constexpr std::size_t kSamplesAt = 9213;
constexpr std::size_t kSampleBytes = 9517;
constexpr std::size_t kImageSize = 18730;
constexpr int kChannels = 7;
constexpr int kRows = 64;
// Channels count from 0, so this is the last of the seven.
constexpr int kBeatChannel = 6;

std::vector<std::uint8_t> ReadImage() {
    std::ifstream in(std::string(RETRACE_SOURCE_DIR) + "/assets/module/module_image.bin", std::ios::binary);
    // A file that cannot be opened gives an empty vector, not an error; the size check in SetUp is
    // what reports it.
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One channel's event in a row. Stored bytes range over 0 to 255, so -1 can mark a field whose
// flag bit was clear, and the tests look at a field only when it is 0 or more.
struct Entry {
    int row = 0;
    int flags = 0;
    int note = -1, instrument = -1, volume = -1, command = -1, info = -1;
};

struct ParsedPattern {
    std::size_t start = 0;      // offset of the length word
    std::size_t length = 0;     // the length word L
    std::size_t rowBytes = 0;   // bytes the 64 rows take
    int rows = 0;               // complete rows found within the L - 2 data bytes
    bool overrun = false;       // an entry ran past the data bytes
    std::vector<Entry> entries;
};

class ModuleImage : public ::testing::Test {
protected:
    void SetUp() override {
        image_ = ReadImage();
        // A fatal failure here keeps the test body from running, so the tests can index the image
        // with fixed offsets such as image_[57 + c].
        ASSERT_EQ(image_.size(), kImageSize);
        std::size_t at = kPatternsAt;
        for (std::size_t p = 0; p < kPatternCount; ++p) {
            ASSERT_LE(at + 2, image_.size());
            patterns_.push_back(Parse(at));
            // The length word does not count itself, hence the extra 2: a block with length 700 at
            // 445 puts the next one at 1147.
            at += 2 + patterns_.back().length;
        }
        patternsEnd_ = at;
    }

    int U8(std::size_t at) const { return image_.at(at); }
    // Little-endian, low byte first: bytes 0x86 0x56 read as 0x5686, which is 22150. The shift
    // binds tighter than the OR, and at() throws if an offset is outside the image.
    int U16(std::size_t at) const { return image_.at(at) | image_.at(at + 1) << 8; }
    std::uint32_t U32(std::size_t at) const {
        // The high half is widened to unsigned before the shift, since a value of 0x8000 or more
        // would not fit a signed int once shifted.
        return static_cast<std::uint32_t>(U16(at)) | static_cast<std::uint32_t>(U16(at + 2)) << 16;
    }
    // Instruments are numbered from 1: number 1 is at 125 and number 5 at 125 + 64 * 4 = 381.
    std::size_t Record(int instrument) const {
        return kInstrumentsAt + kRecordSize * static_cast<std::size_t>(instrument - 1);
    }

    // Reads the rows the way the player does, inside the block's data bytes only.
    ParsedPattern Parse(std::size_t start) const {
        ParsedPattern p;
        p.start = start;
        p.length = static_cast<std::size_t>(U16(start));
        const std::size_t data = start + 2;
        // The last two bytes counted by the length are left out of the row data. The guard keeps a
        // length of 0 or 1 from wrapping the unsigned subtraction to a huge end; such a block
        // simply has no rows.
        const std::size_t dataEnd = data + (p.length >= 2 ? p.length - 2 : 0);
        std::size_t at = data;
        while (p.rows < kRows && at < dataEnd && at < image_.size()) {
            const int flags = image_[at++];
            // A zero byte ends the row, so an empty row costs one byte.
            if (flags == 0) {
                ++p.rows;
                continue;
            }
            Entry e;
            e.row = p.rows;
            e.flags = flags;
            // The top three flag bits say which fields follow and the low five hold the channel.
            // For example 0xC6 is channel 6 with volume (1 byte) and command plus info (2), so
            // size is 3.
            const std::size_t size = ((flags & 0x20) ? 2u : 0u) + ((flags & 0x40) ? 1u : 0u) + ((flags & 0x80) ? 2u : 0u);
            // Checked before any field is read, so a cut-off entry is not stored. Ending exactly
            // at dataEnd is allowed.
            if (at + size > dataEnd) {
                p.overrun = true;
                break;
            }
            if (flags & 0x20) {
                e.note = image_[at++];
                e.instrument = image_[at++];
            }
            if (flags & 0x40) e.volume = image_[at++];
            if (flags & 0x80) {
                e.command = image_[at++];
                e.info = image_[at++];
            }
            p.entries.push_back(e);
        }
        // Counts flag bytes, row ends and fields. The loop stops at 64 rows, so data left over
        // makes this fall short of length - 2, which the block-filling test detects.
        p.rowBytes = at - data;
        return p;
    }

    // Rebuilds a sample from its stored differences. Its start is found by adding the lengths of
    // the earlier instruments marked used: number 3 starts at 9213 + 358 = 9571, as number 2 has
    // no data.
    std::vector<std::uint8_t> Decoded(int instrument) const {
        std::size_t at = kSamplesAt;
        for (int i = 1; i < instrument; ++i) {
            if (U8(kUsedAt + static_cast<std::size_t>(i - 1)) == 1) at += static_cast<std::size_t>(U16(Record(i) + 49));
        }
        std::vector<std::uint8_t> out;
        std::uint8_t value = 0;
        for (int k = 0; k < U16(Record(instrument) + 49); ++k) {
            // The running sum wraps at 256 by design of the cast: differences 128, 5, 250 give
            // 128, 133, 127.
            value = static_cast<std::uint8_t>(value + image_.at(at + static_cast<std::size_t>(k)));
            out.push_back(value);
        }
        return out;
    }

    std::vector<std::uint8_t> image_;
    std::vector<ParsedPattern> patterns_;
    std::size_t patternsEnd_ = 0;
};

TEST_F(ModuleImage, SectionsFollowEachOtherWithoutGaps) {
    EXPECT_EQ(kHeaderSize, kOrdersAt);
    EXPECT_EQ(kOrdersAt + U16(42), kInstrumentsAt);
    EXPECT_EQ(kInstrumentsAt + kRecordSize * static_cast<std::size_t>(U16(44)), kPatternsAt);
    EXPECT_EQ(patternsEnd_ - kPatternsAt, kPatternBytes);
    EXPECT_EQ(patternsEnd_, kUsedAt);
    const std::array<int, kInstrumentCount> used = {1, 0, 1, 1, 1};
    std::size_t sampleBytes = 0;
    for (std::size_t i = 0; i < kInstrumentCount; ++i) {
        EXPECT_EQ(U8(kUsedAt + i), used[i]) << "instrument " << i + 1;
        // Only used instruments add their length: 358 + 4591 + 2426 + 2142 = 9517.
        if (U8(kUsedAt + i) == 1) sampleBytes += static_cast<std::size_t>(U16(Record(static_cast<int>(i) + 1) + 49));
    }
    EXPECT_EQ(sampleBytes, kSampleBytes);
    EXPECT_EQ(kUsedAt + kInstrumentCount, kSamplesAt);
    EXPECT_EQ(image_.size() - kSamplesAt, kSampleBytes);
}

TEST_F(ModuleImage, HeaderHoldsTheSongSettings) {
    EXPECT_EQ(std::string(image_.begin(), image_.begin() + 4), "SCRM");
    EXPECT_EQ(U16(4), 0);
    // The name: text of at most 28 characters, zero-filled to its 32 bytes.
    std::size_t nameLength = 0;
    // The bound is tested first, so a name with no zero byte stops at 32 and then fails the limit
    // of 28 below.
    while (nameLength < 32 && image_[10 + nameLength] != 0) {
        EXPECT_GE(image_[10 + nameLength], 32);
        EXPECT_LE(image_[10 + nameLength], 126);
        ++nameLength;
    }
    EXPECT_GT(nameLength, 0u);
    EXPECT_LE(nameLength, 28u);
    for (std::size_t i = nameLength; i < 32; ++i) {
        EXPECT_EQ(image_[10 + i], 0) << "name byte " << i;
    }

    struct Field {
        const char* name;
        std::size_t at;
        int width;
        int value;
    };
    const Field fields[] = {
        {"SongLength", 42, 2, 20},  {"InstrumentCount", 44, 2, 5}, {"PatternCount", 46, 2, 12},
        {"ChannelCount", 48, 2, 7}, {"ModuleFlags", 50, 2, 0},     {"GlobalVolume", 52, 1, 64},
        {"InitialSpeed", 53, 1, 6}, {"InitialTempo", 54, 1, 125},  {"byte 55", 55, 1, 0},
        {"byte 56", 56, 1, 1},
    };
    for (const auto& f : fields) {
        EXPECT_EQ(f.width == 2 ? U16(f.at) : U8(f.at), f.value) << f.name;
    }

    const std::array<int, 7> panning = {-40, 40, -40, 40, -8, -8, -8};
    for (std::size_t c = 0; c < 32; ++c) {
        const int expected = c < panning.size() ? panning[c] : 0;
        // Panning is stored as signed bytes, so -40 is the byte 216 and needs the cast. Channels
        // from 7 up must hold 0.
        EXPECT_EQ(static_cast<std::int8_t>(image_[57 + c]), expected) << "panning of channel " << c;
    }
}

TEST_F(ModuleImage, OrderListPlaysThroughToTheLastScene) {
    const std::array<int, kSongLength> orders = {6, 6, 7, 7, 0, 2, 1, 1, 3, 3, 4, 4, 5, 8, 9, 10, 11, 11, 11, 11};
    for (std::size_t i = 0; i < kSongLength; ++i) {
        EXPECT_EQ(U8(kOrdersAt + i), orders[i]) << "position " << i;
        // Every position plays a pattern: no 254 skips or 255 ends before position 16.
        EXPECT_LT(U8(kOrdersAt + i), static_cast<int>(kPatternCount)) << "position " << i;
    }
}

TEST_F(ModuleImage, InstrumentRecordsAreAsTabled) {
    struct Expected {
        int instrument, length, looped, loopStart, loopEnd, volume;
        std::uint32_t c2rate;
    };
    const Expected table[] = {
        {1, 358, 1, 210, 358, 63, 8463}, {2, 0, 0, 0, 0, 63, 8363},   {3, 4591, 0, 0, 0, 32, 22150},
        {4, 2426, 0, 0, 0, 32, 22150},   {5, 2142, 0, 0, 0, 63, 8363},
    };
    for (const auto& r : table) {
        SCOPED_TRACE("instrument " + std::to_string(r.instrument));
        const std::size_t at = Record(r.instrument);
        EXPECT_EQ(U16(at + 49), r.length);
        EXPECT_EQ(U8(at + 55), r.looped);
        // Loop points are compared only for looped samples; the zeros in the table's other rows
        // are not checked against the image.
        if (r.looped) {
            EXPECT_EQ(U16(at + 51), r.loopStart);
            EXPECT_EQ(U16(at + 53), r.loopEnd);
            EXPECT_EQ(U16(at + 53), U16(at + 49));  // a looped sample ends where its loop ends
        }
        EXPECT_EQ(U8(at + 56), r.volume);
        EXPECT_EQ(U32(at + 57), r.c2rate);
        EXPECT_EQ(U16(at + 62), 0);  // no handle until the load registers the sample
        EXPECT_EQ(image_[at + 12], 0);       // file name terminated within its 13 bytes
        EXPECT_EQ(image_[at + 13 + 28], 0);  // sample name within 28 characters
    }
}

TEST_F(ModuleImage, EveryPatternHoldsSixtyFourRowsFillingItsBlock) {
    for (std::size_t p = 0; p < kPatternCount; ++p) {
        SCOPED_TRACE("pattern " + std::to_string(p));
        const auto& pattern = patterns_[p];
        EXPECT_FALSE(pattern.overrun);
        EXPECT_EQ(pattern.rows, kRows);
        // The rows take all but the block's two unread bytes.
        EXPECT_EQ(pattern.rowBytes + 2, pattern.length);
    }
}

TEST_F(ModuleImage, EntriesUseOnlyTheSongsChannelsInstrumentsAndCommands) {
    // Instrument 2 is left out because it has no sample data.
    const std::set<int> instruments = {1, 3, 4, 5};
    for (std::size_t p = 0; p < kPatternCount; ++p) {
        for (const auto& e : patterns_[p].entries) {
            SCOPED_TRACE("pattern " + std::to_string(p) + " row " + std::to_string(e.row));
            EXPECT_LT(e.flags & 0x1F, kChannels);
            if (e.note >= 0) {
                // The high nibble is the octave and the low nibble the semitone, so 0x7B is the
                // highest note accepted. A special value such as 254 fails, its high nibble being
                // 15.
                EXPECT_LE(e.note >> 4, 7);
                EXPECT_LE(e.note & 0x0F, 11);
                EXPECT_TRUE(instruments.count(e.instrument)) << "instrument " << e.instrument;
            }
            if (e.volume >= 0) {
                EXPECT_LE(e.volume, 64);
            }
            if (e.command >= 0) {
                switch (e.command) {
                    case 1:  // A: only speed 4
                        EXPECT_EQ(e.info, 4);
                        break;
                    case 5:  // E, F, G, Q: any parameter
                    case 6:
                    case 7:
                    case 17:
                        break;
                    case 19:  // S: only the two pan positions
                        EXPECT_TRUE(e.info == 0x87 || e.info == 0x8C) << "S info " << e.info;
                        break;
                    default:
                        ADD_FAILURE() << "command " << e.command;
                }
            }
        }
    }
}

TEST_F(ModuleImage, BeatChannelHasSixToNineEntriesInEveryPattern) {
    for (std::size_t p = 0; p < kPatternCount; ++p) {
        // A set of rows, so two entries for the channel in one row count once. An entry counts
        // even if it carries no note.
        std::set<int> rows;
        for (const auto& e : patterns_[p].entries) {
            if ((e.flags & 0x1F) == kBeatChannel) rows.insert(e.row);
        }
        EXPECT_GE(rows.size(), 6u) << "pattern " << p;
        EXPECT_LE(rows.size(), 9u) << "pattern " << p;
    }
}

TEST_F(ModuleImage, SamplesDecodeToSoundsThatStartAndStopCleanly) {
    for (int instrument : {1, 3, 4, 5}) {
        SCOPED_TRACE("instrument " + std::to_string(instrument));
        const auto pcm = Decoded(instrument);
        ASSERT_FALSE(pcm.empty());
        int peak = 0;
        // Samples are unsigned with silence at 128, so the peak is the distance to either side: 20
        // and 236 both give 108.
        for (auto v : pcm) peak = std::max(peak, v > 128 ? v - 128 : 128 - v);
        EXPECT_GE(peak, 100);  // uses the 8-bit range
        EXPECT_NEAR(pcm.front(), 128, 8);  // no click when struck
        if (U8(Record(instrument) + 55) == 1) {
            // The loop seam: the byte after the loop end is the loop start again, so the
            // last byte must lead into it as the byte before the loop start does.
            const std::size_t start = static_cast<std::size_t>(U16(Record(instrument) + 51));
            // With the loop starting at 210, the last byte, 357, is compared with byte 209. This
            // relies on a loop start above 0.
            EXPECT_NEAR(pcm.back(), pcm[start - 1], 2);
        } else {
            EXPECT_NEAR(pcm.back(), 128, 1);  // one-shots fade out to silence
        }
    }
}

}  // namespace
