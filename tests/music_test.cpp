// The module image: its load in place (pointer fields, pattern table, delta decoding, sample
// registration), its release, and images that break the layout's rules.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/program.hpp"
#include "runtime/heap.hpp"
#include "tests/support/run_in_machine.hpp"
#include "music/module_image.hpp"
#include "platform/pc.hpp"
#include "platform/soundkit.hpp"
#include "platform/machine.hpp"
#include "platform/soundkit/kit.hpp"

namespace retrace {
namespace {

namespace L = module_layout;
using testing::ExitCodeInMachine;
using testing::RunInMachine;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
int32_t Get32(const uint8_t* p) {
  return static_cast<int32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
}
void Put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
  v[at] = static_cast<uint8_t>(x);
  v[at + 1] = static_cast<uint8_t>(x >> 8);
}

// A small image in the stored layout: one pattern of 64 empty rows, instrument 1 with three
// delta-coded bytes, instrument 2 marked used but without a sample.
std::vector<uint8_t> SmallImage(std::vector<uint8_t> sample = {0x80, 0x90, 0x70}) {
  std::vector<uint8_t> v(L::HeaderBytes, 0);
  std::memcpy(v.data(), "SCRM", 4);
  Put16(v, L::SongLength, 1);
  Put16(v, L::InstrumentCount, 2);
  Put16(v, L::PatternCount, 1);
  Put16(v, L::ChannelCount, 7);
  v[L::GlobalVolume] = 64;
  v[L::InitialSpeed] = 6;
  v[L::InitialTempo] = 125;
  v.push_back(0);  // order list
  for (int i = 0; i < 2; ++i) {
    std::vector<uint8_t> record(64, 0);
    record[L::SampleData] = 0xAA;  // a leftover pointer value
    record[L::SampleLength] = static_cast<uint8_t>(i == 0 ? sample.size() : 0);
    record[L::DefaultVolume] = 63;
    record[L::C2Rate] = 0xAB;
    record[L::C2Rate + 1] = 0x20;  // 8363
    v.insert(v.end(), record.begin(), record.end());
  }
  v.push_back(66);  // pattern block: length 66, 64 empty rows and two unread bytes
  v.push_back(0);
  v.insert(v.end(), 66, 0);
  v.push_back(1);  // InstrumentUsed
  v.push_back(1);
  v.insert(v.end(), sample.begin(), sample.end());
  return v;
}

// The small image with `count` patterns: the first block copied after itself.
std::vector<uint8_t> WithPatterns(uint16_t count) {
  auto v = SmallImage();
  Put16(v, L::PatternCount, count);
  const std::vector<uint8_t> block(v.begin() + 234, v.begin() + 234 + 2 + 66);
  for (uint16_t i = 1; i < count; ++i) v.insert(v.begin() + 234 + 68, block.begin(), block.end());
  return v;
}

std::vector<uint8_t> StoredImage() {
  std::ifstream in(RETRACE_SOURCE_DIR "/assets/module/module_image.bin", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copies `image` into conventional memory and starts the kit, as SetUpSound would.
void PrepareImage(const std::vector<uint8_t>& image) {
  ASSERT_EQ(SoundSetDefaults(), soundOk);
  ASSERT_EQ(SoundInit(), soundOk);
  ModuleImageSize = image.size();
  ModuleImage = static_cast<uint8_t*>(GetMem(image.size()));
  std::memcpy(ModuleImage, image.data(), image.size());
}

TEST(ModuleImage, StoredSectionsAddUp) {
  const std::vector<uint8_t> image = StoredImage();
  ASSERT_EQ(image.size(), 18730u);
  RunInMachine([&] {
    PrepareImage(image);
    uint8_t* m = ModuleImageLoad(ModuleImage, &S3mPlayer);
    EXPECT_EQ(m, ModuleImage);
    EXPECT_EQ(Get32(m + L::Orders), 105);
    EXPECT_EQ(Get32(m + L::Instruments), 125);
    const uint8_t* table = m + Get32(m + L::Patterns);
    int32_t expected = 445;
    for (int i = 0; i < 12; ++i) {
      EXPECT_EQ(Get32(table + 4 * i), expected) << "pattern " << i;
      expected += 2 + Get16(m + expected);
    }
    EXPECT_EQ(Get32(m + L::Used), 9208);
    EXPECT_EQ(expected, 9208);
    // Samples back to back from 9213 for the used instruments; instrument 2 takes none.
    const int32_t starts[5] = {9213, 0, 9213 + 358, 9213 + 358 + 4591, 9213 + 358 + 4591 + 2426};
    for (int i = 0; i < 5; ++i) {
      const uint8_t* record = m + 125 + 64 * i;
      if (i == 1) {
        EXPECT_EQ(Get16(record + L::SampleHandle), 0);
        continue;
      }
      EXPECT_EQ(Get32(record + L::SampleData), starts[i]) << "instrument " << i + 1;
      EXPECT_NE(Get16(record + L::SampleHandle), 0);
    }
    EXPECT_EQ(9213 + 358 + 4591 + 2426 + 2142, 18730);
    EXPECT_EQ(Get32(m + L::Player), static_cast<int32_t>(S3mPlayerNumber));
  });
}

TEST(ModuleImage, DeltaDecodingWrapsAndUnusedInstrumentsTakeNothing) {
  RunInMachine([] {
    PrepareImage(SmallImage());
    uint8_t* m = ModuleImageLoad(ModuleImage, &S3mPlayer);
    const uint8_t* first = m + 105 + 1;
    const uint8_t* second = first + 64;
    const int32_t data = Get32(first + L::SampleData);
    EXPECT_EQ(data, static_cast<int32_t>(ModuleImageSize - 3));
    EXPECT_EQ(m[data], 0x80);
    EXPECT_EQ(m[data + 1], 0x10);
    EXPECT_EQ(m[data + 2], 0x80);
    EXPECT_EQ(Get16(first + L::SampleHandle), 1);
    // Used but empty: handle 0, its stored pointer kept.
    EXPECT_EQ(Get16(second + L::SampleHandle), 0);
    EXPECT_EQ(second[L::SampleData], 0xAA);
  });
}

// Only an InstrumentUsed byte of 1 registers the instrument's sample.
TEST(ModuleImage, OnlyAUsedByteOfOneRegistersTheSample) {
  const size_t usedAt = 105 + 1 + 2 * 64 + 2 + 66;  // header, order, two records, pattern block
  for (uint8_t used : {0, 1, 2, 255}) {
    SCOPED_TRACE(static_cast<int>(used));
    std::vector<uint8_t> image = SmallImage();
    ASSERT_EQ(image[usedAt], 1);
    image[usedAt] = used;
    RunInMachine([&] {
      PrepareImage(image);
      uint8_t* m = ModuleImageLoad(ModuleImage, &S3mPlayer);
      const uint8_t* first = m + 105 + 1;
      EXPECT_EQ(Get16(first + L::SampleHandle), used == 1 ? 1 : 0);
      if (used != 1) {
        EXPECT_EQ(first[L::SampleData], 0xAA);  // the stored value, untouched
        EXPECT_EQ(m[image.size() - 3], 0x80);    // the bytes not decoded
        EXPECT_EQ(m[image.size() - 2], 0x90);
      }
    });
  }
}

TEST(ModuleImage, ReleaseFreesTheTableFirstThenSamplesInOrder) {
  platform::HeadlessOptions options;
  options.trace = true;
  platform::HeadlessRecord record;
  RunInMachine(
      [] {
        PrepareImage(StoredImage());
        uint8_t* m = ModuleImageLoad(ModuleImage, &S3mPlayer);
        ModuleImageRelease(m);
      },
      options, &record);
  std::vector<std::string> release;
  bool after = false;
  for (const std::string& e : record.trace) {
    if (e == "SoundMemFree") after = true;
    if (after) release.push_back(e);
  }
  const std::vector<std::string> expected = {"SoundMemFree", "FreeMem 48", "SampleRemove 1", "SampleRemove 2",
                                             "SampleRemove 3", "SampleRemove 4"};
  EXPECT_EQ(release, expected);
}

TEST(ModuleImage, BrokenImagesEndTheRunThroughTheKit) {
  struct Case {
    const char* name;
    std::vector<uint8_t> image;
    bool play;  // the fault shows when the song is played
    std::string message;
  };
  std::vector<Case> cases;
  {
    auto v = SmallImage();
    v.resize(150);
    cases.push_back({"truncated instruments", v, false, "Sound Error: Invalid instrument in module\n"});
  }
  {
    auto v = SmallImage();
    Put16(v, L::ChannelCount, 6);
    cases.push_back({"six channels", v, false, "Sound Error: Invalid channel count in module\n"});
  }
  {
    auto v = SmallImage();
    Put16(v, L::ChannelCount, 33);
    cases.push_back({"33 channels", v, false, "Sound Error: Invalid channel count in module\n"});
  }
  {
    auto v = SmallImage();
    Put16(v, 234, 60000);  // the pattern's length word runs past the image
    cases.push_back({"pattern length", v, false, "Sound Error: Invalid pattern data in module\n"});
  }
  {
    auto v = SmallImage();
    v.resize(v.size() - 1);  // the last sample's 3 bytes end the image: one is missing
    cases.push_back({"one byte short of the last sample", v, false, "Sound Error: Invalid instrument in module\n"});
  }
  {
    auto v = SmallImage();
    Put16(v, 105 + 1 + 49, 500);  // sample longer than what is left
    cases.push_back({"sample length", v, false, "Sound Error: Invalid instrument in module\n"});
  }
  {
    auto v = SmallImage();
    v[105] = 9;  // order entry past the pattern count
    cases.push_back({"order entry", v, true, "Sound Error: Invalid order list in module\n"});
  }
  {
    auto v = SmallImage();
    v[236 + 10] = 0x27;  // an entry on channel 7 of seven channels (0..6)
    v[236 + 11] = 0;
    cases.push_back({"channel number", v, true, "Sound Error: Invalid pattern data in module\n"});
  }
  {
    auto v = SmallImage();
    std::fill(v.begin() + 236, v.begin() + 236 + 66, 0x01);  // entries on channel 1, never a row end
    cases.push_back({"rows never end", v, true, "Sound Error: Invalid pattern data in module\n"});
  }
  {
    auto v = SmallImage();
    std::memcpy(v.data(), "SCRX", 4);
    cases.push_back({"signature", v, false, "Sound Error: Invalid module\n"});
  }
  {
    auto v = SmallImage();
    Put16(v, L::PatternCount, 0);
    cases.push_back({"no patterns", v, false, "Sound Error: Invalid pattern data in module\n"});
  }
  // Pattern numbers are order bytes below the markers 254 and 255: 254 patterns at most, each
  // block whole.
  cases.push_back({"255 whole patterns", WithPatterns(255), false, "Sound Error: Invalid pattern data in module\n"});
  cases.push_back({"254 whole patterns", WithPatterns(254), true, ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::HeadlessRecord record;
    const int code = ExitCodeInMachine(
        [&] {
          PrepareImage(c.image);
          uint8_t* m = ModuleImageLoad(ModuleImage, &S3mPlayer);
          if (c.play) {
            const uint16_t result = SongPlay(m, 0);
            if (result) SoundError(result);
          }
        },
        {}, &record);
    EXPECT_EQ(code, c.message.empty() ? 0 : 1);
    EXPECT_EQ(record.standardOutput, c.message);
  }
}

TEST(ModuleImage, SongInfoFollowsThePlayedRows) {
  RunInMachine([] {
    PrepareImage(StoredImage());
    uint8_t* m = ModuleImageLoad(ModuleImage, &S3mPlayer);
    // Seven channels and 26 more are more than a device opens.
    EXPECT_EQ(SongPlay(m, 26), soundInvalidChannels);
    ASSERT_EQ(SongPlay(m, 0), soundOk);
    EXPECT_EQ(SongPlay(m, 0), soundSongPlaying);
    PlayerInfo* info = nullptr;
    ASSERT_EQ(SongInfo(&info), soundOk);
    EXPECT_EQ(info->Position, 0);
    EXPECT_EQ(info->Row, 0);
    // At speed 6 and tempo 125 a row lasts 0.12 s: after 2 s of virtual time, row 16.
    for (int tick = 0; tick < 141; ++tick) WaitForInterrupt();
    ASSERT_EQ(SongInfo(&info), soundOk);
    EXPECT_EQ(info->Position, 0);
    EXPECT_EQ(info->Row, 16);
    // A row lasts 6 ticks of 882 samples at 44,100 Hz: row n starts at sample 5,292 n. After 2,111
    // display frames exactly 1,328,292 samples (2,111 · 359,200 · 44,100 / 25,175,000, rounded
    // down) have left the speaker: the last one heard is the last of row 250, position 3 row 58;
    // row 59 is heard from the next frame on.
    for (int tick = 141; tick < 2111; ++tick) WaitForInterrupt();
    ASSERT_EQ(SongInfo(&info), soundOk);
    EXPECT_EQ(info->Position, 3);
    EXPECT_EQ(info->Row, 58);
    WaitForInterrupt();
    ASSERT_EQ(SongInfo(&info), soundOk);
    EXPECT_EQ(info->Position, 3);
    EXPECT_EQ(info->Row, 59);
    ASSERT_EQ(SongStop(m), soundOk);
    EXPECT_EQ(SongStop(m), soundNotPlaying);
    EXPECT_EQ(SongInfo(&info), soundNotPlaying);
  });
}

// The setup screen's "Sound delay" moves the row SongInfo reports: a device heard 100 ms
// later than it says is 100 ms behind: after 2.012 s, 1.912 s (row 15). Here the device has no
// latency, so one heard earlier than it says cannot be ahead of what it was given: the newest
// row rendered (16). The row is counted from the song's first frame, not the device's: 50
// ticks of silence before SongPlay move nothing. (The BIOS keeps 15 keys: each script stays
// shorter.) A back end's display of the row heard agrees.
TEST(ModuleImage, SoundDelayOnTheSetupScreenMovesTheRowHeard) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    const char* shown;
    int silentTicks;  // the device plays silence this long before SongPlay
    uint16_t row;
  };
  auto keys = [](const char* direction, int times) {
    std::vector<std::string> k = {"up"};  // up from the first line: the last, "Sound delay"
    for (int i = 0; i < times; ++i) k.push_back(direction);
    k.push_back("enter");
    return k;
  };
  const Case cases[] = {
      {"default", {"enter"}, "\u25c4 0 ms \u25ba", 0, 16},
      {"+100 ms", keys("right", 10), "+100 ms", 0, 15},
      {"-100 ms", keys("left", 10), "-100 ms", 0, 16},
      {"+100 ms after silence", keys("right", 10), "+100 ms", 50, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::HeadlessOptions options;
    options.setupKeys = c.keys;
    platform::HeadlessRecord record;
    uint16_t row = 0xFFFF;
    const int silentTicks = c.silentTicks;
    RunInMachine(
        [&row, silentTicks] {
          ASSERT_EQ(SoundSetDefaults(), soundOk);
          SoundConfigure();
          ASSERT_EQ(SoundInit(), soundOk);
          const std::vector<uint8_t> image = StoredImage();
          ModuleImageSize = image.size();
          ModuleImage = static_cast<uint8_t*>(GetMem(image.size()));
          std::memcpy(ModuleImage, image.data(), image.size());
          uint8_t* m = ModuleImageLoad(ModuleImage, &S3mPlayer);
          for (int tick = 0; tick < silentTicks; ++tick) WaitForInterrupt();
          ASSERT_EQ(SongPlay(m, 0), soundOk);
          for (int tick = 0; tick < 141; ++tick) WaitForInterrupt();
          PlayerInfo* info = nullptr;
          ASSERT_EQ(SongInfo(&info), soundOk);
          row = info->Row;
          // What a back end shows as the row heard is the same row.
          uint16_t heardPosition = 0xFFFF, heardRow = 0xFFFF;
          ASSERT_TRUE(platform::SongRowHeard(heardPosition, heardRow));
          EXPECT_EQ(heardPosition, 0);
          EXPECT_EQ(heardRow, info->Row);
          ASSERT_EQ(SongStop(m), soundOk);
        },
        options, &record);
    EXPECT_EQ(row, c.row);
    ASSERT_FALSE(record.textScreens.empty());
    const std::string& last = record.textScreens.back();
    EXPECT_NE(last.find("Sound delay"), std::string::npos);
    EXPECT_NE(last.find(c.shown), std::string::npos) << last;
  }
}

// The delay is time, whatever the mixing rate: +100 ms at 11,025, 22,050, 32,000 and 48,000 Hz
// moves the row heard after 2.012 s (141 ticks) to the row of 1.912 s, 15, as at 44,100 Hz; with
// no delay it is 16 (a row every 120 ms). Counted at another rate's frames it would be the row
// of 1.612 s (13) at 11,025 Hz, or of 1.920 s (16) at 48,000.
TEST(ModuleImage, TheSoundDelayIsTheSameTimeAtEveryMixingRate) {
  for (const int rate : {11025, 22050, 32000, 48000}) {
    for (const auto& [delay, expected] : {std::pair{0, 16}, std::pair{100, 15}}) {
      SCOPED_TRACE(std::to_string(rate) + " Hz, delay " + std::to_string(delay) + " ms");
      uint16_t row = 0xFFFF;
      RunInMachine([&row, rate, delay = delay] {
        ASSERT_EQ(SoundSetDefaults(), soundOk);
        SoundConfigure();
        kit::Config.rate = rate;
        kit::Config.soundDelayMs = delay;
        ASSERT_EQ(SoundInit(), soundOk);
        const std::vector<uint8_t> image = StoredImage();
        ModuleImageSize = image.size();
        ModuleImage = static_cast<uint8_t*>(GetMem(image.size()));
        std::memcpy(ModuleImage, image.data(), image.size());
        uint8_t* m = ModuleImageLoad(ModuleImage, &S3mPlayer);
        ASSERT_EQ(SongPlay(m, 0), soundOk);
        for (int tick = 0; tick < 141; ++tick) WaitForInterrupt();
        PlayerInfo* info = nullptr;
        ASSERT_EQ(SongInfo(&info), soundOk);
        row = info->Row;
        ASSERT_EQ(SongStop(m), soundOk);
      });
      EXPECT_EQ(row, expected);
    }
  }
}

}  // namespace
}  // namespace retrace
