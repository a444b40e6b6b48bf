// Pages and palette: the Palette's contents, the scaled uploads and the DAC they reach.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <thread>

#include "platform/backend.hpp"
#include "platform/machine.hpp"
#include "platform/pc.hpp"
#include "render/pages.hpp"
#include "tests/support/known_answers.hpp"
#include "tests/support/run_in_machine.hpp"

namespace retrace {
namespace {

namespace known = testing::known;
using testing::RunInMachine;
using testing::Screen;

std::array<uint8_t, 3> Dac(int e) {
  const auto s = Screen();
  return {s.dac[3 * e], s.dac[3 * e + 1], s.dac[3 * e + 2]};
}

TEST(Palette, BuildPaletteFillsGreenRampAndWhite) {
  std::memset(Palette, 0, sizeof Palette);
  BuildPalette();
  struct Case {
    int entry;
    uint8_t r, g, b;
  } cases[] = {{0, 0, 0, 0},     {1, 63, 63, 63},    {2, 0, 0, 0},      {191, 0, 0, 0}, {255, 0, 0, 0},
               {254, 0, 1, 0},   {224, 15, 31, 15},  {193, 31, 62, 31}, {192, 31, 63, 31}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(Palette[3 * c.entry], c.r);
    EXPECT_EQ(Palette[3 * c.entry + 1], c.g);
    EXPECT_EQ(Palette[3 * c.entry + 2], c.b);
  }
}

TEST(Palette, ScaledUploadLevels) {
  struct Case {
    int16_t level;
    int entry;
    std::array<uint8_t, 3> expected;
  } cases[] = {
      {63, 1, {62, 62, 62}},  {63, 192, {30, 62, 30}}, {63, 254, {0, 0, 0}}, {32, 192, {15, 31, 15}},
      {32, 1, {31, 31, 31}},  {0, 1, {0, 0, 0}},       {64, 1, {0, 0, 0}},   {-1, 192, {0, 0, 0}},
      {-200, 1, {0, 0, 0}},   {1, 192, {0, 0, 0}},     {2, 192, {0, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.level) + " entry " + ::testing::PrintToString(c.entry));
    RunInMachine([&] {
      BuildPalette();
      SetVideoMode(Mode13h);
      SetPaletteScaled(c.level, Palette);
      EXPECT_EQ(Dac(c.entry), c.expected);
      if (c.level < 0 || c.level > 63) {
        const auto s = Screen();
        for (int k = 0; k < 768; ++k) ASSERT_EQ(s.dac[k], 0) << k;
      }
    });
  }
}

// Every level against the table of scaled components: the whole Palette, and the green ramp alone.
TEST(Palette, EveryLevelScalesAsTheTableSays) {
  RunInMachine([] {
    BuildPalette();
    SetVideoMode(Mode13h);
    for (int level = -2; level <= 65; ++level) {
      SCOPED_TRACE(level);
      SetPaletteScaled(static_cast<int16_t>(level), Palette);
      auto s = Screen();
      for (const auto& e : known::TellingEntries) ASSERT_EQ(known::CheckEntryAt(s.dac, e, level), "");
      SetPaletteScaled(63, Palette);
      SetPaletteRangeScaled(static_cast<int16_t>(level), 192, 255, Palette);
      s = Screen();
      for (const auto& e : known::TellingEntries)
        ASSERT_EQ(known::CheckEntryAt(s.dac, e, e.entry >= 192 ? level : 63), "");
    }
  });
}

TEST(Palette, RangeUploadTouchesOnlyItsEntries) {
  RunInMachine([] {
    BuildPalette();
    SetVideoMode(Mode13h);
    for (int e = 0; e < 256; ++e) SetPaletteEntry(static_cast<uint16_t>(e), 7, 7, 7);
    SetPaletteRangeScaled(60, 192, 255, Palette);
    for (int e = 0; e < 192; ++e) ASSERT_EQ(Dac(e), (std::array<uint8_t, 3>{7, 7, 7})) << e;
    // 63 and 62 scale like every other component.
    EXPECT_EQ(Dac(192), (std::array<uint8_t, 3>{29, 59, 29}));
    EXPECT_EQ(Dac(193), (std::array<uint8_t, 3>{29, 58, 29}));
    EXPECT_EQ(Dac(255), (std::array<uint8_t, 3>{0, 0, 0}));

    for (int e = 0; e < 256; ++e) SetPaletteEntry(static_cast<uint16_t>(e), 7, 7, 7);
    SetPaletteRangeScaled(63, 10, 9, Palette);  // first above last: nothing is sent
    for (int e = 0; e < 256; ++e) ASSERT_EQ(Dac(e), (std::array<uint8_t, 3>{7, 7, 7})) << e;

    // A range reaching past the table stops at its last entry.
    SetPaletteRangeScaled(63, 250, 600, Palette);
    EXPECT_EQ(Dac(254), (std::array<uint8_t, 3>{0, 0, 0}));
    EXPECT_EQ(Dac(249), (std::array<uint8_t, 3>{7, 7, 7}));
  });
}

TEST(Dac, PortsLatchAndAutoIncrement) {
  RunInMachine([] {
    SetVideoMode(Mode13h);
    // Six data bytes after one index: two entries.
    PortOut(0x3C8, 5);
    for (uint8_t v : {1, 2, 3, 4, 5, 6}) PortOut(0x3C9, v);
    EXPECT_EQ(Dac(5), (std::array<uint8_t, 3>{1, 2, 3}));
    EXPECT_EQ(Dac(6), (std::array<uint8_t, 3>{4, 5, 6}));
    // A new index restarts the component latch; an unfinished entry is not written.
    const auto before = Dac(9);
    PortOut(0x3C8, 9);
    PortOut(0x3C9, 11);
    PortOut(0x3C8, 9);
    EXPECT_EQ(Dac(9), before);
    for (uint8_t v : {20, 21, 22}) PortOut(0x3C9, v);
    EXPECT_EQ(Dac(9), (std::array<uint8_t, 3>{20, 21, 22}));
    // Values keep their low six bits; the index wraps from 255 to 0.
    PortOut(0x3C8, 255);
    for (uint8_t v : {0xFF, 0x40, 0x3F, 1, 2, 3}) PortOut(0x3C9, v);
    EXPECT_EQ(Dac(255), (std::array<uint8_t, 3>{63, 0, 63}));
    EXPECT_EQ(Dac(0), (std::array<uint8_t, 3>{1, 2, 3}));
    // Reading back through 3C7h/3C9h.
    PortOut(0x3C7, 5);
    EXPECT_EQ(PortIn(0x3C9), 1);
    EXPECT_EQ(PortIn(0x3C9), 2);
    EXPECT_EQ(PortIn(0x3C9), 3);
    EXPECT_EQ(PortIn(0x3C9), 4);
    // SetPaletteEntry uses only the low bytes.
    SetPaletteEntry(0x0102, 0x0103, 0x0204, 0x0305);
    EXPECT_EQ(Dac(2), (std::array<uint8_t, 3>{3, 4, 5}));
  });
}

// A back end that counts the screen's changes and, at each halt, reads the colour table from
// another thread, as a window's main loop does.
class CountingBackend final : public platform::Backend {
 public:
  void Halt() override {
    std::thread reader([this] { platform::ReadDac(dacAtHalt); });
    reader.join();
    ++halts;
  }
  void ScreenChanged(bool) override { ++changes; }
  void StartFrameTimer(double, bool, platform::TickHandler) override {}
  void StopFrameTimer() override {}
  bool OpenAudio(int, int, platform::AudioPull, std::string&) override { return true; }
  void CloseAudio() override {}
  uint64_t FramesHeard() override { return 0; }

  int changes = 0, halts = 0;
  uint8_t dacAtHalt[768] = {};
};

// A palette upload (the beat pulse's 64 entries) is one change of the screen, made before the
// program halts or anything reads the screen; another thread sees none of it until then.
TEST(Dac, AnUploadIsOneChangeInTheTableBeforeAHaltOrARead) {
  CountingBackend backend;
  platform::SetObserver(nullptr);
  platform::SetBackend(&backend);
  platform::PowerOn();
  SetVideoMode(Mode13h);
  const int afterModeSet = backend.changes;
  for (int e = 192; e < 256; ++e) SetPaletteEntry(static_cast<uint16_t>(e), 1, 2, static_cast<uint16_t>(e - 192));
  EXPECT_EQ(backend.changes, afterModeSet);
  uint8_t elsewhere[768];
  std::thread reader([&] { platform::ReadDac(elsewhere); });
  reader.join();
  EXPECT_EQ(elsewhere[3 * 255 + 2], platform::DefaultDac()[3 * 255 + 2]) << "another thread saw a waiting entry";
  WaitForInterrupt();
  EXPECT_EQ(backend.changes, afterModeSet + 1);
  EXPECT_EQ(backend.halts, 1);
  EXPECT_EQ(backend.dacAtHalt[3 * 192], 1);
  EXPECT_EQ(backend.dacAtHalt[3 * 255 + 1], 2);
  EXPECT_EQ(backend.dacAtHalt[3 * 255 + 2], 63);
  // The next upload is read back on the thread that wrote it, through the ports and the screen.
  SetPaletteEntry(10, 30, 31, 32);
  SetPaletteEntry(12, 40, 41, 42);
  PortOut(0x3C7, 12);
  EXPECT_EQ(PortIn(0x3C9), 40);
  EXPECT_EQ(backend.changes, afterModeSet + 2);
  SetPaletteEntry(11, 50, 51, 52);
  uint8_t here[768];
  platform::ReadDac(here);
  EXPECT_EQ(here[3 * 11], 50);
  EXPECT_EQ(here[3 * 10 + 2], 32);
  EXPECT_EQ(backend.changes, afterModeSet + 3);
  // Nothing waiting: a halt is no change.
  WaitForInterrupt();
  EXPECT_EQ(backend.changes, afterModeSet + 3);
  platform::SetBackend(nullptr);
}

TEST(Video, ModeSetClearsScreenAndLoadsDefaultColours) {
  RunInMachine([] {
    SetVideoMode(Mode13h);
    PortOut(0x3C8, 1);
    for (uint8_t v : {9, 9, 9}) PortOut(0x3C9, v);
    uint8_t page[64000];
    std::memset(page, 77, sizeof page);
    CopyToScreen(page);
    EXPECT_EQ(Screen().frame[12345], 77);
    SetVideoMode(Mode13h);
    const auto s = Screen();
    EXPECT_EQ(s.frame[12345], 0);
    EXPECT_EQ(std::memcmp(s.dac, platform::DefaultDac(), 768), 0);
    // The adapter's defaults: black, then the text colours (entry 1 blue, 15 white).
    EXPECT_EQ(Dac(1), (std::array<uint8_t, 3>{0, 0, 42}));
    EXPECT_EQ(Dac(15), (std::array<uint8_t, 3>{63, 63, 63}));
  });
}

TEST(Pages, AllocateCopyPresentRelease) {
  RunInMachine([] {
    AllocatePages();
    for (Page p : {WorkPage, BackdropPage, PicturePage})
      for (int i = 0; i < PageBytes; ++i) ASSERT_EQ(p[i], 0);
    EXPECT_NE(WorkPage, BackdropPage);
    EXPECT_NE(BackdropPage, PicturePage);
    for (int i = 0; i < PageBytes; ++i) BackdropPage[i] = static_cast<uint8_t>(i * 7);
    CopyPage(BackdropPage, WorkPage);
    EXPECT_EQ(std::memcmp(WorkPage, BackdropPage, PageBytes), 0);
    CopyPage(WorkPage, WorkPage);
    EXPECT_EQ(std::memcmp(WorkPage, BackdropPage, PageBytes), 0);
    SetVideoMode(Mode13h);
    PresentPage(WorkPage);
    EXPECT_EQ(std::memcmp(Screen().frame, WorkPage, PageBytes), 0);
    ReleasePages();
    EXPECT_EQ(WorkPage, nullptr);
  });
}

}  // namespace
}  // namespace retrace
