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
#include "tests/support/known_answers.hpp"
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

namespace known = testing::known;
using testing::ExitCodeInMachine;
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
      const uint64_t ends = platform::EndOfInterruptCount();
      for (uint8_t b : c.bytes) {
        platform::RaiseKeyboardInterrupt(b);
        EXPECT_EQ(LastScanCode.load(), b);
      }
      // The handler ends each interrupt at the controller.
      EXPECT_EQ(platform::EndOfInterruptCount() - ends, c.bytes.size());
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
  const int code = ExitCodeInMachine([] {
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

// In the window keys come between the frame ticks, and each ends a halt. A back end whose
// halts end on a key's interrupt every other time: the wait ends at the tick, after two halts.
class KeysBetweenTicks : public platform::Backend {
 public:
  int halts = 0;
  void Halt() override {
    if (++halts % 2 == 1) platform::RaiseKeyboardInterrupt(0xB9);  // Space released
    else platform::RaiseTimerInterrupt(&OnFrameTick);
  }
  TimeOfDay Time() override { return TimeOfDay{12, 0, 0, 0}; }
  std::vector<std::string> AudioDevices() override { return {}; }
  bool OpenAudio(int, int, platform::AudioPull, std::string&) override { return false; }
  void CloseAudio() override {}
  uint64_t FramesHeard() override { return 0; }
  void StartFrameTimer(double, bool, platform::TickHandler) override {}
  void StopFrameTimer() override {}
};

TEST(FramePacing, AKeysInterruptDoesNotEndTheWait) {
  KeysBetweenTicks backend;
  platform::SetBackend(&backend);
  for (const uint16_t start : {uint16_t{7}, uint16_t{65535}}) {
    SCOPED_TRACE(start);
    backend.halts = 0;
    FrameCounter.store(start);
    WaitFrame();
    EXPECT_EQ(FrameCounter.load(), static_cast<uint16_t>(start + 1));
    EXPECT_EQ(backend.halts, 2);
  }
  platform::SetBackend(nullptr);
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

// The green ramp as the DAC holds it after an upload at `level`, at the entries whose contents
// and scaled values are known.
void ExpectRampAt(int level, const char* when) {
  SCOPED_TRACE(std::string(when) + " level " + std::to_string(level));
  const auto s = Screen();
  for (const auto& e : known::RampEntries) ASSERT_EQ(known::CheckEntryAt(s.dac, e, level), "");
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
      // Entries below the ramp are never touched: they stay as the upload at 63 left them.
      const auto screen = Screen();
      for (const auto& e : known::TellingEntries) {
        if (e.entry < 192) {
          ASSERT_EQ(known::CheckEntryAt(screen.dac, e, 63), "");
        }
      }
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

// Backdrops for fixed seeds, worked out by hand: one RandomBelow(16) per byte, rows top to
// bottom, columns 0..318 left to right, each subtracted from the byte.
TEST_F(LineWebTest, BackdropIsOneDrawPerByteAndLeavesColumn319) {
  struct Case {
    uint32_t seed;
    uint64_t hash;              // FNV-1a of the 64,000 bytes, built on a page of zeros
    std::vector<int> rowZero;   // bytes 0..15
    std::vector<int> rowLast;   // row 199, columns 300..319
    std::array<int, 16> draws;  // how often each draw 0..15 came up
    int next;                   // RandomBelow(1000) after the backdrop
  } cases[] = {
      {1234, 0x06c6d6cc865ca7ebull, {251, 251, 253, 252, 252, 244, 245, 251, 253, 246, 250, 250, 243, 249, 244, 255},
       {243, 243, 242, 0, 244, 254, 249, 243, 252, 241, 246, 0, 253, 0, 246, 253, 255, 252, 248, 0},
       {4022, 3843, 4018, 3931, 4001, 3983, 4033, 3954, 3934, 4083, 4019, 4087, 4023, 3985, 4020, 3864}, 116},
      {4320000, 0xf20d62de06d56d88ull, {254, 254, 244, 245, 244, 250, 244, 249, 249, 245, 251, 245, 251, 246, 244, 251},
       {244, 250, 255, 250, 251, 241, 0, 243, 253, 245, 244, 0, 242, 248, 241, 255, 254, 245, 251, 0},
       {4046, 4010, 3932, 4033, 4020, 3969, 3982, 4078, 4010, 3964, 3958, 3906, 3904, 3956, 4021, 4011}, 531},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    std::vector<uint8_t> backdrop(PageBytes, 0);
    BackdropPage = backdrop.data();
    SeedRandom(c.seed);
    BuildBackdrop();
    EXPECT_EQ(RandomBelow(1000), c.next) << "one draw per byte, 63,800 in all";
    EXPECT_EQ(known::Fnv1a64(backdrop.data(), backdrop.size()), c.hash);
    EXPECT_EQ(std::vector<int>(backdrop.begin(), backdrop.begin() + 16), c.rowZero);
    EXPECT_EQ(std::vector<int>(backdrop.begin() + 199 * 320 + 300, backdrop.end()), c.rowLast);
    std::array<int, 16> draws{};
    for (int row = 0; row < 200; ++row) {
      for (int column = 0; column < 319; ++column) {
        const uint8_t b = backdrop[row * 320 + column];
        ASSERT_TRUE(b == 0 || b >= 241) << row << "," << column;
        ++draws[static_cast<size_t>((256 - b) % 256)];
      }
      ASSERT_EQ(backdrop[row * 320 + 319], 0) << "row " << row;
    }
    EXPECT_EQ(draws, c.draws);
    // On a page that is not zero the same draws come off what is there.
    std::vector<uint8_t> raised(PageBytes, 100);
    BackdropPage = raised.data();
    SeedRandom(c.seed);
    BuildBackdrop();
    for (int i = 0; i < PageBytes; ++i) ASSERT_EQ(raised[i], static_cast<uint8_t>(100 + backdrop[i])) << i;
  }
}

// The targets for fixed seeds, worked out by hand: per node RandomBelow(320), then
// RandomBelow(100) + 50.
TEST_F(LineWebTest, InitStartsAllFortyNodesAtTheCentre) {
  struct Case {
    uint32_t seed;
    std::vector<std::pair<int, int>> targets;
  } cases[] = {
      {1, {{158, 101}, {111, 79}, {66, 78},   {90, 99},   {35, 68},   {14, 142},  {77, 96},   {249, 116},
           {95, 119},  {33, 101}, {7, 79},    {145, 71},  {247, 111}, {113, 144}, {288, 64},  {85, 102},
           {37, 64},   {176, 139}, {56, 84},  {234, 90},  {170, 53},  {103, 50},  {282, 144}, {108, 120},
           {144, 143}, {117, 60}, {206, 134}, {305, 55},  {137, 61},  {126, 90},  {252, 104}, {243, 65},
           {234, 134}, {78, 129}, {111, 72},  {56, 143},  {267, 100}, {175, 147}, {88, 111},  {290, 84}}},
      {77, {{9, 53},    {246, 121}, {161, 81}, {223, 113}, {31, 89},   {267, 83},  {150, 132}, {181, 93},
            {214, 144}, {281, 127}, {133, 101}, {308, 141}, {62, 136}, {309, 130}, {306, 88}, {310, 53},
            {270, 56},  {261, 126}, {23, 92},  {202, 148}, {146, 61},  {55, 149},  {311, 111}, {18, 68},
            {98, 121},  {120, 127}, {118, 106}, {303, 114}, {160, 136}, {232, 145}, {53, 135}, {201, 149},
            {168, 98},  {278, 82},  {310, 134}, {196, 96}, {318, 131}, {98, 138},  {35, 107},  {104, 138}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    nodes_.fill(LineNode{-1, -1, -1, -1, -1});
    SeedRandom(c.seed);
    InitLineWeb();
    for (int i = 1; i <= 40; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(Node(i).X, 160);
      EXPECT_EQ(Node(i).Y, 100);
      EXPECT_EQ(Node(i).TargetX, c.targets[static_cast<size_t>(i - 1)].first);
      EXPECT_EQ(Node(i).TargetY, c.targets[static_cast<size_t>(i - 1)].second);
      EXPECT_EQ(Node(i).Phase, 1);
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
  // All nodes on one point, far from their targets. Line 1 joins nodes 1 and 2 where they stand:
  // one dot. Line i (i >= 2) runs from node i, moved one step down and right as the end of line
  // i - 1 and its phase on by 2 already, to node i + 1, not moved yet: two dots, each displaced
  // along the diagonal by its wobble value.
  for (int i = 1; i <= 40; ++i) Node(i) = LineNode{100, 100, 319, 199, static_cast<int16_t>(10 * i)};
  const int16_t* w = known::WobbleTable;
  std::vector<uint8_t> expected(PageBytes, 0);
  known::Glow(expected.data(), 100 + w[10], 100 + w[10]);
  for (int i = 2; i <= 38; ++i) {
    const int phase = 10 * i + 2;
    known::Glow(expected.data(), 101 + w[phase], 101 + w[phase]);
    known::Glow(expected.data(), 100 + w[phase + 1], 100 + w[phase + 1]);
  }
  SeedRandom(9);
  DrawLineWeb();
  EXPECT_TRUE(page_ == expected);
  // No target was reached: no random draw was made, the next is seed 9's first.
  EXPECT_EQ(RandomBelow(1000), 694);
}

// Seeds and their first draws, worked out by hand: RandomBelow(320), then RandomBelow(200).
TEST_F(LineWebTest, ANodeThatReachesItsTargetGetsANewOneInTheSameFrame) {
  struct Case {
    uint32_t seed;
    int16_t targetX, targetY;
  } cases[] = {{1, 158, 151}, {6, 316, 3}, {20, 30, 19}, {35, 40, 40}, {36, 0, 22}, {10, 90, 193}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    FarFromTargets();
    Node(39) = LineNode{100, 50, 101, 51, 1};  // one step from both targets
    SeedRandom(c.seed);
    DrawLineWeb();
    EXPECT_EQ(Node(39).X, 101);
    EXPECT_EQ(Node(39).Y, 51);
    // x is retargeted first, then y; the new row can be anywhere on the page.
    EXPECT_EQ(Node(39).TargetX, c.targetX);
    EXPECT_EQ(Node(39).TargetY, c.targetY);
  }
}

// Seeds and their first two draws of RandomBelow(320), worked out by hand.
TEST_F(LineWebTest, TheEndNodeOfAPassIsRetargetedBeforeItsStartNode) {
  struct Case {
    uint32_t seed;
    int16_t first, second;
  } cases[] = {{1, 158, 231}, {3, 103, 9}, {20, 30, 219}, {36, 0, 182}, {14, 276, 263}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    FarFromTargets();
    Node(1) = LineNode{50, 100, 51, 190, 1};
    Node(2) = LineNode{80, 100, 81, 190, 1};
    SeedRandom(c.seed);
    DrawLineWeb();
    EXPECT_EQ(Node(2).TargetX, c.first);
    EXPECT_EQ(Node(1).TargetX, c.second);
    EXPECT_EQ(Node(1).X, 51);
    // Node 2 took its second step of the frame toward the target it got in pass 1.
    EXPECT_EQ(Node(2).X, c.first > 81 ? 82 : 80);
  }
}

}  // namespace
}  // namespace retrace
