// Demo control and the line web scene: the keyboard table kept by the interrupt handler, the
// frame wait, the beat pulse on the green ramp, the noise backdrop and the wandering nodes.
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <vector>

#include "app/frame_pacing.hpp"
#include "app/keyboard.hpp"
#include "runtime/random.hpp"
#include "app/sequencer.hpp"
#include "tests/support/run_in_machine.hpp"
#include "music/sound.hpp"
#include "platform/pc/bios_keyboard.hpp"
#include "platform/pc.hpp"
#include "platform/soundkit.hpp"
#include "render/glow.hpp"
#include "render/pages.hpp"
#include "render/tables.hpp"
#include "scenes/line_web.hpp"

namespace retrace {
namespace {

using testing::RunInMachine;
using testing::Screen;

std::set<int> EntriesDown() {
  std::set<int> down;
  for (int e = 0; e <= 128; ++e)
    if (KeyState[e].load() != 0) down.insert(e);
  return down;
}

void OtherHandler() {}

// ---- Keyboard state ----------------------------------------------------------------------

TEST(Keyboard, HandlerSetsOnMakeAndClearsOnEveryOtherByte) {
  struct Case {
    const char* name;
    std::vector<int> downBefore;
    std::vector<uint8_t> bytes;
    std::set<int> downAfter;
  } cases[] = {
      {"Esc down", {}, {0x01}, {1}},
      {"Esc down and up", {}, {0x01, 0x81}, {}},
      {"E0h prefix clears 60h", {0x60}, {0xE0}, {}},
      {"extended key after E0h", {0x60}, {0xE0, 0x48}, {0x48}},
      {"extended key up after E0h", {0x48, 0x60}, {0xE0, 0xC8}, {}},
      {"E1h prefix clears 61h", {0x61, 0x1D}, {0xE1}, {0x1D}},
      {"controller reply FAh clears 7Ah", {0x7A, 1}, {0xFA}, {1}},
      {"80h clears entry 0", {0}, {0x80}, {}},
      {"7Fh sets entry 7Fh, FFh clears it", {}, {0x7F, 0x20, 0xFF}, {0x20}},
      {"repeated makes keep the key down", {}, {0x1E, 0x1E, 0x1E}, {0x1E}},
      {"a break of a key that is up changes nothing else", {5}, {0x86}, {5}},
      // Entry 128 is never written by the handler, whatever the port delivers.
      {"all 256 bytes in order", {128}, {}, {128}},
  };
  auto& all = cases[std::size(cases) - 1].bytes;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<uint8_t>(b));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunInMachine([&] {
      KeyboardUnitStart();
      KeyboardInstall();
      for (int e : c.downBefore) KeyState[e].store(1);
      for (uint8_t b : c.bytes) {
        platform::RaiseKeyboardInterrupt(b);
        EXPECT_EQ(LastScanCode.load(), b);
      }
      EXPECT_EQ(EntriesDown(), c.downAfter);
      // Nothing reaches the BIOS while the handler is installed.
      EXPECT_FALSE(BiosKeyAvailable());
    });
  }
}

TEST(Keyboard, EachByteChangesExactlyOneEntry) {
  RunInMachine([] {
    KeyboardUnitStart();
    KeyboardInstall();
    for (int b = 0; b < 256; ++b) {
      SCOPED_TRACE(b);
      const int entry = b & 0x7F;
      // The entry starts opposite to what the byte makes of it; the rest in a pattern.
      std::array<uint8_t, 129> before{};
      for (int e = 0; e <= 128; ++e) before[e] = static_cast<uint8_t>((e * 5 + b) % 3 == 0);
      before[entry] = b < 0x80 ? 0 : 1;
      for (int e = 0; e <= 128; ++e) KeyState[e].store(before[e]);
      platform::RaiseKeyboardInterrupt(static_cast<uint8_t>(b));
      for (int e = 0; e <= 128; ++e) {
        const uint8_t expected = e == entry ? (b < 0x80 ? 1 : 0) : before[e];
        ASSERT_EQ(KeyState[e].load(), expected) << "entry " << e;
      }
    }
  });
}

TEST(Keyboard, RepeatsSetTheEntryAgainAfterTheProgramClearedIt) {
  RunInMachine([] {
    KeyboardUnitStart();
    KeyboardInstall();
    platform::RaiseKeyboardInterrupt(0x01);
    ASSERT_EQ(KeyState[EscKey].load(), 1);
    KeyState[EscKey].store(0);  // as a scene start does
    EXPECT_EQ(KeyState[EscKey].load(), 0);
    platform::RaiseKeyboardInterrupt(0x01);  // the keyboard's repeat while the key is held
    EXPECT_EQ(KeyState[EscKey].load(), 1);
  });
}

TEST(Keyboard, InstallClearsTheTableAndHeldKeysCountOnlyFromTheirNextMake) {
  RunInMachine([] {
    KeyboardUnitStart();
    for (auto& e : KeyState) e.store(1);
    // A key already down when the handler goes in went to the BIOS.
    platform::RaiseKeyboardInterrupt(0x1E);
    EXPECT_TRUE(BiosKeyAvailable());
    KeyboardInstall();
    EXPECT_TRUE(EntriesDown().empty());
    EXPECT_EQ(GetInterruptVector(9), &KeyboardHandler);
    EXPECT_EQ(SavedKeyboardVector, &platform::BiosKeyboardHandler);
    EXPECT_TRUE(KeyboardInstalled);
    platform::RaiseKeyboardInterrupt(0x1E);
    EXPECT_EQ(EntriesDown(), std::set<int>{0x1E});
  });
}

TEST(Keyboard, SecondInstallAndSecondRestoreDoNothing) {
  RunInMachine([] {
    KeyboardUnitStart();
    KeyboardInstall();
    KeyState[5].store(1);
    KeyboardInstall();  // installed already: the table is not cleared, the vector not saved again
    EXPECT_EQ(KeyState[5].load(), 1);
    EXPECT_EQ(SavedKeyboardVector, &platform::BiosKeyboardHandler);
    KeyboardRestore();
    EXPECT_EQ(GetInterruptVector(9), &platform::BiosKeyboardHandler);
    EXPECT_FALSE(KeyboardInstalled);
    SetInterruptVector(9, &OtherHandler);
    KeyboardRestore();  // not installed: the vector stays as it is
    EXPECT_EQ(GetInterruptVector(9), &OtherHandler);
    SetInterruptVector(9, &platform::BiosKeyboardHandler);
  });
}

TEST(Keyboard, UnitStartMarksNotInstalledAndTouchesNothingElse) {
  RunInMachine([] {
    KeyboardUnitStart();
    KeyboardInstall();
    KeyState[9].store(1);
    KeyboardUnitStart();
    EXPECT_FALSE(KeyboardInstalled);
    EXPECT_EQ(KeyState[9].load(), 1);
    EXPECT_EQ(GetInterruptVector(9), &KeyboardHandler);
    SetInterruptVector(9, &platform::BiosKeyboardHandler);
  });
}

TEST(Keyboard, EveryWayOutPutsThePreviousHandlerBack) {
  const int code = RunInMachine([] {
    KeyboardUnitStart();
    KeyboardInstall();
    ExitProgram(7);
  });
  EXPECT_EQ(code, 7);
  EXPECT_EQ(GetInterruptVector(9), &platform::BiosKeyboardHandler);
  EXPECT_FALSE(KeyboardInstalled);
}

// ---- Frame pacing ------------------------------------------------------------------------

TEST(FramePacing, OnFrameTickCountsAndWraps) {
  FrameCounter.store(41);
  OnFrameTick();
  EXPECT_EQ(FrameCounter.load(), 42);
  FrameCounter.store(65535);
  OnFrameTick();
  EXPECT_EQ(FrameCounter.load(), 0);
}

TEST(FramePacing, WaitFrameReturnsAtTheFirstTickAfterItsCall) {
  platform::HeadlessRecord record;
  RunInMachine(
      [&] {
        // The counter stands still while no frame timer runs.
        FrameCounter.store(500);
        for (int i = 0; i < 3; ++i) WaitForInterrupt();
        EXPECT_EQ(FrameCounter.load(), 500);

        ASSERT_EQ(SoundSetDefaults(), soundOk);
        ASSERT_EQ(SoundInit(), soundOk);
        ASSERT_EQ(SyncStart(1, &OnFrameTick, nullptr, nullptr), soundOk);
        struct Case {
          const char* name;
          uint16_t counter;
          bool tickBeforeCall;
          uint16_t after;
        } cases[] = {
            {"plain wait", 0, false, 1},
            {"65535 to 0 ends a wait", 65535, false, 0},
            {"a tick before the call does not count", 100, true, 102},
            {"a tick before the call, then the wrap", 65534, true, 0},
        };
        for (const Case& c : cases) {
          SCOPED_TRACE(c.name);
          FrameCounter.store(c.counter);
          if (c.tickBeforeCall) OnFrameTick();
          const uint64_t ticks = record.ticks;
          WaitFrame();
          EXPECT_EQ(record.ticks - ticks, 1u);
          EXPECT_EQ(FrameCounter.load(), c.after);
        }
        // Each of several waits in a row takes exactly one tick.
        const uint64_t ticks = record.ticks;
        for (int i = 0; i < 5; ++i) WaitFrame();
        EXPECT_EQ(record.ticks - ticks, 5u);

        ASSERT_EQ(SyncStop(), soundOk);
        const uint16_t stopped = FrameCounter.load();
        for (int i = 0; i < 3; ++i) WaitForInterrupt();
        EXPECT_EQ(FrameCounter.load(), stopped);
        ASSERT_EQ(SoundClose(), soundOk);
      },
      {}, &record);
}

// ---- Beat pulse -------------------------------------------------------------------------

// The green ramp as the DAC holds it after an upload at `level`. Components of 62 and 63
// (greens of 192 and 193) are left out: their scaled value is the builder's choice.
void ExpectRampAt(int level, const char* when) {
  SCOPED_TRACE(std::string(when) + " level " + std::to_string(level));
  const auto s = Screen();
  for (int k = 3 * 192; k < 768; ++k) {
    if (Palette[k] >= 62) continue;
    ASSERT_EQ(s.dac[k], Palette[k] * level / 64) << "entry " << k / 3;
  }
}

// A colour no upload of the ramp can give (red differs from blue).
void MarkRamp() {
  for (uint16_t e = 192; e <= 255; ++e) SetPaletteEntry(e, 1, 2, 3);
}

void ExpectRampMarked(const char* when) {
  SCOPED_TRACE(when);
  const auto s = Screen();
  for (int e = 192; e <= 255; ++e) {
    ASSERT_EQ(s.dac[3 * e], 1) << e;
    ASSERT_EQ(s.dac[3 * e + 1], 2) << e;
    ASSERT_EQ(s.dac[3 * e + 2], 3) << e;
  }
}

TEST(BeatPulse, TriggerDecayRestoreAndHold) {
  struct Step {
    uint8_t trigger;
    int16_t level;  // FadeLevel after UpdateBeatPulse
  };
  std::vector<Step> steps = {
      {0, 63},     // idle: the ramp goes up at 63 before the wait, nothing after it
      {0, 63},     //
      {0x26, 60},  // a trigger drops the level to 60 in this frame
      {0x80, 60},  // a held trigger keeps it at 60
      {1, 60},     //
  };
  for (int16_t l = 58; l >= 0; l -= 2) steps.push_back({0, l});  // down by 2 to 0
  steps.push_back({0, 63});                                      // after 0 the ramp is restored
  steps.push_back({0, 63});
  steps.push_back({1, 60});
  for (int16_t l = 58; l >= 30; l -= 2) steps.push_back({0, l});
  steps.push_back({1, 60});  // a trigger while fading starts over at 60
  for (int16_t l = 58; l >= 0; l -= 2) steps.push_back({0, l});
  steps.push_back({1, 60});  // a trigger at 0: 60 at once, with no restore in between
  steps.push_back({0, 58});

  RunInMachine([&] {
    BuildPalette();
    SetVideoMode(Mode13h);
    SetPaletteScaled(63, Palette);
    PlayerInfo info{};
    PlayerInfoRef = &info;
    FadeLevel = 63;
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& s = steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      info.Channels[6].Flags = s.trigger;
      MarkRamp();
      UpdateBeatPulse();
      ASSERT_EQ(FadeLevel, s.level);
      if (s.level == 63)
        ExpectRampAt(63, "before the wait");
      else
        ExpectRampMarked("before the wait");
      MarkRamp();
      ApplyBeatPulse();
      if (s.level < 63)
        ExpectRampAt(s.level, "after the wait");
      else
        ExpectRampMarked("after the wait");
      // Entries below the ramp are never touched.
      const auto screen = Screen();
      for (int k = 0; k < 3 * 192; ++k) ASSERT_EQ(screen.dac[k], Palette[k] * 63 / 64) << k;
    }
    PlayerInfoRef = nullptr;
  });
}

TEST(BeatPulse, OnlyChannelSixTriggers) {
  RunInMachine([] {
    BuildPalette();
    SetVideoMode(Mode13h);
    PlayerInfo info{};
    for (int c = 0; c < MaxChannels; ++c) info.Channels[c].Flags = c == 6 ? 0 : 0xFF;
    PlayerInfoRef = &info;
    FadeLevel = 63;
    UpdateBeatPulse();
    EXPECT_EQ(FadeLevel, 63);
    info.Channels[6].Flags = 0x46;
    UpdateBeatPulse();
    EXPECT_EQ(FadeLevel, 60);
    PlayerInfoRef = nullptr;
  });
}

// ---- Backdrop and line web ---------------------------------------------------------------

class LineWebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BuildWobbleTable();
    page_.assign(PageBytes, 0);
    WorkPage = page_.data();
    LineWeb = nodes_.data();
  }
  void TearDown() override {
    WorkPage = nullptr;
    BackdropPage = nullptr;
    LineWeb = nullptr;
  }
  LineNode& Node(int i) { return nodes_[static_cast<size_t>(i - 1)]; }
  // Every node far from its target, so that no node reaches one in a frame or two.
  void FarFromTargets() {
    for (int i = 1; i <= 40; ++i) Node(i) = LineNode{100, 100, 300, 190, 200};
  }
  std::vector<uint8_t> page_;
  std::array<LineNode, 40> nodes_{};
};

TEST_F(LineWebTest, BackdropIsOneDrawPerByteAndLeavesColumn319) {
  for (uint8_t start : {0, 100}) {
    SCOPED_TRACE(static_cast<int>(start));
    std::vector<uint8_t> backdrop(PageBytes, start);
    BackdropPage = backdrop.data();
    SeedRandom(1234);
    BuildBackdrop();
    SeedRandom(1234);
    std::array<int, 16> counts{};
    for (int row = 0; row < 200; ++row) {
      for (int column = 0; column < 319; ++column) {
        const int draw = RandomBelow(16);
        ++counts[static_cast<size_t>(draw)];
        ASSERT_EQ(backdrop[row * 320 + column], static_cast<uint8_t>(start - draw)) << row << "," << column;
      }
      ASSERT_EQ(backdrop[row * 320 + 319], start) << "row " << row;
    }
    // 63,800 draws spread over all sixteen values.
    for (int n : counts) EXPECT_GT(n, 3500);
  }
}

TEST_F(LineWebTest, BackdropBytesAreZeroOrHigh) {
  std::vector<uint8_t> backdrop(PageBytes, 0);
  BackdropPage = backdrop.data();
  for (uint32_t seed : {1u, 99u, 4320000u}) {
    std::fill(backdrop.begin(), backdrop.end(), 0);
    SeedRandom(seed);
    BuildBackdrop();
    int zeros = 0;
    for (int i = 0; i < PageBytes; ++i) {
      ASSERT_TRUE(backdrop[i] == 0 || backdrop[i] >= 241) << i;
      zeros += backdrop[i] == 0;
    }
    for (int row = 0; row < 200; ++row) ASSERT_EQ(backdrop[row * 320 + 319], 0);
    EXPECT_GT(zeros, 200 + 3500);
  }
}

TEST_F(LineWebTest, InitStartsAllFortyNodesAtTheCentre) {
  for (uint32_t seed : {1u, 2u, 3u, 77u}) {
    SCOPED_TRACE(seed);
    nodes_.fill(LineNode{-1, -1, -1, -1, -1});
    SeedRandom(seed);
    InitLineWeb();
    SeedRandom(seed);
    for (int i = 1; i <= 40; ++i) {
      SCOPED_TRACE(i);
      const int16_t tx = RandomBelow(320);
      const int16_t ty = static_cast<int16_t>(RandomBelow(100) + 50);
      EXPECT_EQ(Node(i).X, 160);
      EXPECT_EQ(Node(i).Y, 100);
      EXPECT_EQ(Node(i).TargetX, tx);
      EXPECT_EQ(Node(i).TargetY, ty);
      EXPECT_EQ(Node(i).Phase, 1);
      EXPECT_GE(ty, 50);
      EXPECT_LE(ty, 149);
    }
  }
}

TEST_F(LineWebTest, PhasesAdvanceByOneThreeAndTwo) {
  struct Case {
    int node;
    int16_t before, after;
  } cases[] = {
      {1, 1, 2},     {1, 399, 400}, {1, 400, 1},                                  // +1, the 400 test
      {2, 1, 4},     {2, 397, 400}, {2, 398, 1}, {2, 399, 2}, {2, 400, 2},        // +2 then +1
      {20, 396, 399}, {38, 398, 1},
      {39, 1, 3},    {39, 397, 399}, {39, 398, 400}, {39, 399, 1}, {39, 400, 1},  // +2, the 399 test
      {40, 123, 123},                                                              // never used
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("node " + std::to_string(c.node) + " phase " + std::to_string(c.before));
    FarFromTargets();
    Node(c.node).Phase = c.before;
    DrawLineWeb();
    EXPECT_EQ(Node(c.node).Phase, c.after);
    for (int i = 1; i <= 40; ++i) {
      EXPECT_GE(Node(i).Phase, 1);
      EXPECT_LE(Node(i).Phase, 400);
    }
  }
}

TEST_F(LineWebTest, InnerNodesStepTwiceEndNodesOnceNodeFortyNever) {
  struct Case {
    LineNode start;
    int16_t endX, endY, innerX, innerY;  // after one frame: nodes 1 and 39, nodes 2..38
  } cases[] = {
      {{100, 100, 300, 190, 1}, 101, 101, 102, 102},
      {{100, 100, 0, 0, 1}, 99, 99, 98, 98},
      {{100, 100, 100, 0, 1}, 100, 99, 100, 98},  // on target in x: only rows move, x is retargeted
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start.TargetX);
    for (auto& n : nodes_) n = c.start;
    SeedRandom(5);
    DrawLineWeb();
    for (int i = 1; i <= 39; ++i) {
      SCOPED_TRACE(i);
      const bool end = i == 1 || i == 39;
      EXPECT_EQ(Node(i).Y, end ? c.endY : c.innerY);
      if (c.start.TargetX != c.start.X) {
        EXPECT_EQ(Node(i).X, end ? c.endX : c.innerX);
      }
    }
    EXPECT_EQ(Node(40).X, c.start.X);
    EXPECT_EQ(Node(40).Y, c.start.Y);
    EXPECT_EQ(Node(40).TargetX, c.start.TargetX);
    EXPECT_EQ(Node(40).TargetY, c.start.TargetY);
  }
}

TEST_F(LineWebTest, EachLineLeavesItsNodeAfterItsStepAsTheEndOfThePreviousLine) {
  for (int i = 1; i <= 40; ++i)
    Node(i) = LineNode{static_cast<int16_t>(5 + 7 * i), static_cast<int16_t>(20 + 3 * i), 319, 199,
                       static_cast<int16_t>(10 * i)};
  std::vector<uint8_t> expected(PageBytes, 0);
  // Line 1 from node 1 as it stands; line i from node i after its one step as the end of line
  // i - 1 (phase already + 2) to node i + 1 as it stands.
  WobbleLine(12, 23, 19, 26, 10, expected.data());
  for (int i = 2; i <= 38; ++i)
    WobbleLine(static_cast<int16_t>(5 + 7 * i + 1), static_cast<int16_t>(20 + 3 * i + 1),
               static_cast<int16_t>(5 + 7 * (i + 1)), static_cast<int16_t>(20 + 3 * (i + 1)),
               static_cast<int16_t>(10 * i + 2), expected.data());
  SeedRandom(9);
  DrawLineWeb();
  EXPECT_TRUE(page_ == expected);
  // No target was reached: no random draw was made.
  const int16_t next = RandomBelow(1000);
  SeedRandom(9);
  EXPECT_EQ(next, RandomBelow(1000));
}

TEST_F(LineWebTest, ANodeThatReachesItsTargetGetsANewOneInTheSameFrame) {
  bool outsideBand = false;
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(seed);
    FarFromTargets();
    Node(39) = LineNode{100, 50, 101, 51, 1};  // one step from both targets
    SeedRandom(seed);
    const int16_t tx = RandomBelow(320);
    const int16_t ty = RandomBelow(200);
    SeedRandom(seed);
    DrawLineWeb();
    EXPECT_EQ(Node(39).X, 101);
    EXPECT_EQ(Node(39).Y, 51);
    // x is retargeted first, then y; the new row can be anywhere on the page.
    ASSERT_EQ(Node(39).TargetX, tx);
    ASSERT_EQ(Node(39).TargetY, ty);
    outsideBand = outsideBand || ty < 50 || ty > 149;
  }
  EXPECT_TRUE(outsideBand);
}

TEST_F(LineWebTest, TheEndNodeOfAPassIsRetargetedBeforeItsStartNode) {
  int checked = 0;
  for (uint32_t seed = 1; seed <= 50; ++seed) {
    FarFromTargets();
    Node(1) = LineNode{50, 100, 51, 190, 1};
    Node(2) = LineNode{80, 100, 81, 190, 1};
    SeedRandom(seed);
    const int16_t first = RandomBelow(320), second = RandomBelow(320);
    // Keep to seeds where node 2 cannot meet its new target again in pass 2.
    if (first == second || (first >= 80 && first <= 82)) continue;
    SCOPED_TRACE(seed);
    SeedRandom(seed);
    DrawLineWeb();
    EXPECT_EQ(Node(2).TargetX, first);
    EXPECT_EQ(Node(1).TargetX, second);
    EXPECT_EQ(Node(1).X, 51);
    // Node 2 took its second step of the frame toward the target it got in pass 1.
    EXPECT_EQ(Node(2).X, first > 81 ? 82 : 80);
    ++checked;
  }
  EXPECT_GT(checked, 30);
}

}  // namespace
}  // namespace retrace
