// The virtual PC: console text, the BIOS keyboard, interrupt 9 with its end of interrupt,
// conventional memory, exit procedures, the clock and the program's own path.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <iterator>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/run_in_machine.hpp"
#include "platform/machine.hpp"
#include "platform/pc.hpp"
#include "programs/retrace-capture/options.hpp"

namespace retrace {
namespace {

using testing::ExitCodeInMachine;
using testing::RunInMachine;
using testing::Screen;

std::string Row(const platform::ScreenState& s, int row) {
  std::string text;
  for (int c = 0; c < TextColumns; ++c) text += static_cast<char>(s.text[(row * TextColumns + c) * 2]);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

TEST(Console, TextGoesToTheScreenAtTheCursorAndToStandardOutput) {
  platform::HeadlessRecord record;
  RunInMachine(
      [] {
        SetVideoMode(Mode3);
        ConsoleWrite("\b");  // a backspace at the start of a line stays there
        EXPECT_EQ(Screen().cursorColumn, 0);
        ConsoleWrite("ab\x07" "c\r\nk\x84y\r\n");
        const auto s = Screen();
        EXPECT_EQ(Row(s, 0), "abc");  // the bell moves nothing
        EXPECT_EQ(Row(s, 1), "k\x84y");
        EXPECT_EQ(s.cursorRow, 2);
        EXPECT_EQ(s.cursorColumn, 0);
        // At the bottom the screen scrolls up.
        for (int i = 0; i < 30; ++i) ConsoleWrite("line " + std::to_string(i) + "\r\n");
        const auto t = Screen();
        EXPECT_EQ(Row(t, 23), "line 29");
        EXPECT_EQ(Row(t, 0), "line 6");
        EXPECT_EQ(t.cursorRow, 24);
        // The line scrolled in is blank, grey on black.
        for (int c = 0; c < TextColumns; ++c) {
          ASSERT_EQ(t.text[(24 * TextColumns + c) * 2], ' ') << c;
          ASSERT_EQ(t.text[(24 * TextColumns + c) * 2 + 1], 0x07) << c;
        }
      },
      {}, &record);
  EXPECT_EQ(record.standardOutput.substr(0, 11), "\bab\ac\nk\xC3\xA4y\n");
  EXPECT_EQ(record.bells, 1);
}

TEST(Console, ModeSetClearsTheTextAndHomesTheCursor) {
  RunInMachine([] {
    ConsoleWrite("hello\r\n");
    SetVideoMode(Mode3);
    const auto s = Screen();
    EXPECT_EQ(Row(s, 0), "");
    EXPECT_EQ(s.cursorRow, 0);
    EXPECT_EQ(s.text[1], 0x07);
  });
}

TEST(Keyboard, BiosQueueTranslatesScanCodesAndEndsEachInterrupt) {
  platform::HeadlessOptions options;
  options.setupKeys = {};  // no scripted keys: only those raised here
  RunInMachine([] {
    const uint64_t before = platform::EndOfInterruptCount();
    // Enter, Shift+a, the extended Up arrow, then key releases; right Shift+q, keypad Enter.
    const uint8_t bytes[] = {0x1C, 0x9C, 0x2A, 0x1E, 0x9E, 0xAA, 0xE0, 0x48, 0xE0, 0xC8, 0x1E,
                             0x36, 0x10, 0x90, 0xB6, 0xE0, 0x1C, 0xE0, 0x9C};
    for (uint8_t b : bytes) platform::RaiseKeyboardInterrupt(b);
    EXPECT_EQ(platform::EndOfInterruptCount() - before, std::size(bytes));
    ASSERT_TRUE(BiosKeyAvailable());
    EXPECT_EQ(BiosReadKey(), 0x1C0D);
    EXPECT_EQ(BiosReadKey(), 0x1E41);  // 'A'
    EXPECT_EQ(BiosReadKey(), 0x48E0);
    EXPECT_EQ(BiosReadKey(), 0x1E61);  // 'a'
    EXPECT_EQ(BiosReadKey(), 0x1051);  // 'Q'
    EXPECT_EQ(BiosReadKey(), 0x1C0D);  // keypad Enter gives a carriage return too
    EXPECT_FALSE(BiosKeyAvailable());
    // The queue holds 16 words; more are dropped, as the BIOS beeps and drops them.
    for (int i = 0; i < 20; ++i) platform::RaiseKeyboardInterrupt(0x39);
    int queued = 0;
    while (BiosKeyAvailable()) {
      EXPECT_EQ(BiosReadKey(), 0x3920);
      ++queued;
    }
    EXPECT_EQ(queued, 16);
  }, options);
}

uint8_t lastByte = 0;
int handled = 0;
void TestHandler() {
  lastByte = PortIn(0x60);
  ++handled;
  PortOut(0x20, 0x20);
}

TEST(Keyboard, InstalledHandlerGetsEveryByteAndTheBiosNone) {
  RunInMachine([] {
    const InterruptHandler bios = GetInterruptVector(9);
    SetInterruptVector(9, &TestHandler);
    EXPECT_EQ(GetInterruptVector(9), &TestHandler);
    handled = 0;
    for (uint8_t b : {0x01, 0x81, 0xE0, 0x48}) platform::RaiseKeyboardInterrupt(b);
    EXPECT_EQ(handled, 4);
    EXPECT_EQ(lastByte, 0x48);
    EXPECT_FALSE(BiosKeyAvailable());
    SetInterruptVector(9, bios);
    platform::RaiseKeyboardInterrupt(0x01);
    EXPECT_TRUE(BiosKeyAvailable());
  });
}

// Under AddressSanitizer every block is followed by a poisoned paragraph.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t RedZone = 16;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t RedZone = 16;
#else
constexpr size_t RedZone = 0;
#endif
#else
constexpr size_t RedZone = 0;
#endif

TEST(Memory, BlocksAreZeroedFirstFitAndLimited) {
  platform::HeadlessOptions options;
  options.conventionalMemory = 4096;
  RunInMachine(
      [] {
        auto* a = static_cast<uint8_t*>(HeapGetMem(1000));
        auto* b = static_cast<uint8_t*>(HeapGetMem(1000));
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        for (int i = 0; i < 1000; ++i) ASSERT_EQ(a[i], 0);
        std::memset(a, 0xEE, 1000);
        EXPECT_EQ(HeapGetMem(4000), nullptr);  // larger than what is left
        HeapFreeMem(a, 1000);
        auto* c = static_cast<uint8_t*>(HeapGetMem(900));
        EXPECT_EQ(c, a);  // the first block that fits
        for (int i = 0; i < 900; ++i) ASSERT_EQ(c[i], 0);
        uint8_t* start = nullptr;
        size_t size = 0;
        ASSERT_TRUE(platform::HeapBlockExtent(b + 10, &start, &size));
        EXPECT_EQ(start, b);
        EXPECT_EQ(size, 1000u);
        EXPECT_FALSE(platform::HeapBlockExtent(&size, &start, &size));
        EXPECT_EQ(HeapGetMem(0), nullptr);
        // A hole that fits exactly is taken, though there is room further on.
        HeapFreeMem(c, 900);
        HeapFreeMem(b, 1000);
        auto* p = static_cast<uint8_t*>(HeapGetMem(1008));
        auto* q = static_cast<uint8_t*>(HeapGetMem(1008));
        ASSERT_NE(HeapGetMem(1008), nullptr);
        ASSERT_EQ(q, p + 1008 + RedZone);
        HeapFreeMem(q, 1008);
        EXPECT_EQ(HeapGetMem(1008), q);
      },
      options);
}

std::vector<int> exitOrder;
void ExitA() { exitOrder.push_back(1); }
void ExitB() { exitOrder.push_back(2); }

TEST(Exit, ProceduresRunNewestFirstAndTheCodeComesBack) {
  exitOrder.clear();
  const int code = ExitCodeInMachine([] {
    AddExitProcedure(&ExitA);
    AddExitProcedure(&ExitB);
    ExitProgram(42);
  });
  EXPECT_EQ(code, 42);
  EXPECT_EQ(exitOrder, (std::vector<int>{2, 1}));
}

TEST(Clock, FixedTimeMovesWithVirtualFrames) {
  platform::HeadlessOptions options;
  options.time = TimeOfDay{23, 59, 59, 90};
  RunInMachine(
      [] {
        const TimeOfDay t0 = GetTimeOfDay();
        EXPECT_EQ(t0.Hours, 23);
        EXPECT_EQ(t0.Hundredths, 90);
        for (int i = 0; i < 71; ++i) WaitForInterrupt();  // just over one second
        const TimeOfDay t1 = GetTimeOfDay();
        EXPECT_EQ(t1.Hours, 0);  // past midnight
        EXPECT_EQ(t1.Seconds, 0);
        EXPECT_EQ(t1.Hundredths, 91);
      },
      options);
}

TEST(Dos, OwnPathIsTheRunningProgramNotArgv0) {
  char buffer[PATH_MAX] = {};
  ASSERT_GT(readlink("/proc/self/exe", buffer, sizeof buffer - 1), 0);
  RunInMachine([&] { EXPECT_EQ(OwnProgramPath(), std::string(buffer)); });
}

TEST(Capture, OptionParsers) {
  TimeOfDay t{};
  EXPECT_TRUE(capture::ParseTimeOfDay("07:08:09.10", t));
  EXPECT_EQ(t.Hours, 7);
  EXPECT_EQ(t.Minutes, 8);
  EXPECT_EQ(t.Seconds, 9);
  EXPECT_EQ(t.Hundredths, 10);
  EXPECT_TRUE(capture::ParseTimeOfDay("23:59:59.99", t));
  for (const char* bad : {"7:08:09.10", "24:00:00.00", "12:60:00.00", "12:00:00.100", "12:00:00", "ab:cd:ef.gh"})
    EXPECT_FALSE(capture::ParseTimeOfDay(bad, t)) << bad;
  std::vector<capture::FrameRange> r;
  ASSERT_TRUE(capture::ParseFrameRanges("1-100,250,900-910,7-7", r));
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].first, 1u);
  EXPECT_EQ(r[0].last, 100u);
  EXPECT_EQ(r[1].first, 250u);
  EXPECT_EQ(r[1].last, 250u);
  EXPECT_EQ(r[2].last, 910u);
  EXPECT_EQ(r[3].first, 7u);  // a range of one frame
  EXPECT_EQ(r[3].last, 7u);
  for (const char* bad : {"", "0", "5-3", "1,,2", "a", "1-", "-5", "1-2-3"})
    EXPECT_FALSE(capture::ParseFrameRanges(bad, r)) << bad;
}

}  // namespace
}  // namespace retrace
