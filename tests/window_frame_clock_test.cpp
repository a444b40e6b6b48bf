// The window's frame clock: its first tick comes at the show's first halt after the clock
// started, and the next one a whole period after that one, not at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/sdl/frame_timer.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::atomic<int> ticks{0};
void CountTick() { ticks.fetch_add(1); }

// Waits for `done` with a generous limit; false when it never held.
template <typename Done>
bool Within(Clock::duration limit, Done done) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Ticks 100 s apart: a tick seen within the limits below came from the halt, not the period.
constexpr double SlowHz = 0.01;

TEST(FrameClock, TheFirstTickComesAtTheFirstHaltAndTheNextAPeriodAfterIt) {
  ticks.store(0);
  retrace::platform::FrameTimer timer;
  timer.Start(nullptr);
  timer.StartFrames(SlowHz, false, &CountTick);
  // The timer waits for the period's end (as when the show draws a while before it halts).
  ASSERT_TRUE(Within(30s, [&] { return timer.NextTick() - Clock::now() > 90s; })) << "the frame clock did not start";
  EXPECT_EQ(ticks.load(), 0);
  timer.ShowHalts();
  EXPECT_TRUE(Within(30s, [] { return ticks.load() >= 1; })) << "no frame tick after the halt";
  // The clock goes on from the halt: its next tick is about 100 s away.
  EXPECT_TRUE(Within(30s, [&] { return timer.NextTick() - Clock::now() > 90s; }))
      << "the next tick is " << std::chrono::duration<double>(timer.NextTick() - Clock::now()).count() << " s away";
  EXPECT_EQ(ticks.load(), 1) << "the halt's tick came more than once";
  // Later halts start nothing over.
  timer.ShowHalts();
  EXPECT_GT(timer.NextTick() - Clock::now(), 90s);
  EXPECT_EQ(ticks.load(), 1);
  timer.StopFrames();
  timer.Stop();
}

TEST(FrameClock, WithTheMonitorsClockAHaltRaisesNoFrameTick) {
  ticks.store(0);
  retrace::platform::FrameTimer timer;
  timer.Start(nullptr);
  timer.StartFrames(SlowHz, true, &CountTick);
  timer.ShowHalts();
  // The monitor's ticks come from the presents: the timer hands its handler to them.
  EXPECT_EQ(timer.MonitorTick(), &CountTick);
  // Back to the frame clock of our own: a halt now gives the first tick.
  timer.StopFrames();
  timer.StartFrames(SlowHz, false, &CountTick);
  timer.ShowHalts();
  EXPECT_TRUE(Within(30s, [] { return ticks.load() >= 1; })) << "no frame tick after the halt";
  timer.StopFrames();
  timer.Stop();
  // Only the second clock's halt ticked: the monitor's clock gave none of its own.
  EXPECT_EQ(ticks.load(), 1);
}

// What the next tick is, asked at a tick (the handler runs as the show would, right after the
// tick and before the timer moves on): 10 ticks a second, so 100 ms after the tick's own time.
retrace::platform::FrameTimer* asked = nullptr;
std::atomic<long long> askedAhead{-1};
void AskNextTick() {
  if (askedAhead.load() >= 0) return;
  askedAhead.store(std::chrono::duration_cast<std::chrono::microseconds>(asked->NextTick() - asked->LastFrameTick()).count());
}

TEST(FrameClock, AskedRightAfterATickTheNextTickIsAPeriodOn) {
  retrace::platform::FrameTimer timer;
  asked = &timer;
  askedAhead.store(-1);
  timer.Start(nullptr);
  timer.StartFrames(10.0, false, &AskNextTick);
  timer.ShowHalts();
  EXPECT_TRUE(Within(30s, [] { return askedAhead.load() >= 0; })) << "no frame tick";
  timer.StopFrames();
  timer.Stop();
  EXPECT_NEAR(static_cast<double>(askedAhead.load()), 100000.0, 1.0) << "microseconds from the tick to the next";
}

}  // namespace
