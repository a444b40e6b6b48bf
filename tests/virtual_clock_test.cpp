// The virtual clock shared by the headless back end and the page's capture mode: its time of
// day and its audio in lockstep, against numbers worked out by hand from the display clock
// (one frame is 359,200 / 25,175,000 s, about 14.268 ms).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/virtual_clock.hpp"

namespace {

using retrace::TimeOfDay;
using retrace::platform::VirtualClock;

TEST(VirtualClock, TheTimeOfDayMovesWithTheTicks) {
  struct Case {
    const char* what;
    TimeOfDay start;
    uint64_t ticks;
    TimeOfDay expected;
  };
  const std::vector<Case> cases = {
      {"no tick yet", {12, 0, 0, 0}, 0, {12, 0, 0, 0}},
      {"one frame is one hundredth, truncated", {12, 0, 0, 0}, 1, {12, 0, 0, 1}},
      {"70 frames are 0.9988 s", {12, 0, 0, 0}, 70, {12, 0, 0, 99}},
      {"71 frames are 1.0130 s", {12, 0, 0, 0}, 71, {12, 0, 1, 1}},
      {"midnight comes round", {23, 59, 59, 99}, 1, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VirtualClock clock(c.start, {});
    for (uint64_t t = 0; t < c.ticks; ++t) clock.Advance();
    EXPECT_EQ(clock.Tick(), c.ticks);
    const TimeOfDay t = clock.Time();
    EXPECT_EQ(t.Hours, c.expected.Hours);
    EXPECT_EQ(t.Minutes, c.expected.Minutes);
    EXPECT_EQ(t.Seconds, c.expected.Seconds);
    EXPECT_EQ(t.Hundredths, c.expected.Hundredths);
  }
}

// What the pull was asked for, and a non-zero sample so that "No Sound" shows its zeros.
std::vector<size_t> pulls;
void Pull(int16_t* stereo, size_t frames) {
  pulls.push_back(frames);
  for (size_t i = 0; i < frames * 2; ++i) stereo[i] = 1000;
}

TEST(VirtualClock, RendersExactlyTheFramesDueAtEachTick) {
  struct Case {
    const char* what;
    int rate;
    bool silent;
    uint64_t openAt;  // ticks before the output opens
    uint64_t ticks;   // ticks rendered after it opened
    uint64_t frames;  // floor(ticks × 359,200 × rate / 25,175,000)
    int16_t sample;
  };
  const std::vector<Case> cases = {
      {"one tick at 44.1 kHz", 44100, false, 0, 1, 629, 1000},
      {"70 ticks at 44.1 kHz: the remainders carry", 44100, false, 0, 70, 44045, 1000},
      {"opened late: counted from the open", 44100, false, 5, 70, 44045, 1000},
      {"70 ticks at 22.05 kHz", 22050, false, 0, 70, 22022, 1000},
      {"No Sound: the same pace, zeros", 44100, true, 0, 70, 44045, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VirtualClock clock({}, {});
    for (uint64_t t = 0; t < c.openAt; ++t) clock.Advance();
    pulls.clear();
    clock.OpenAudio(c.rate, &Pull, c.silent);
    uint64_t sunk = 0;
    bool samplesAsExpected = true;
    for (uint64_t t = 0; t < c.ticks; ++t) {
      clock.Advance();
      clock.RenderAudio([&](const int16_t* stereo, size_t n) {
        sunk += n;
        for (size_t i = 0; i < n * 2; ++i) samplesAsExpected = samplesAsExpected && stereo[i] == c.sample;
      });
    }
    EXPECT_EQ(clock.AudioFrames(), c.frames);
    EXPECT_EQ(sunk, c.frames);
    EXPECT_TRUE(samplesAsExpected);
    // No pull is larger than 1/50 s and its margin (rate / 50 + 16 frames).
    for (const size_t n : pulls) EXPECT_LE(n, static_cast<size_t>(c.rate / 50 + 16));
    clock.CloseAudio();
    clock.Advance();
    clock.RenderAudio([&](const int16_t*, size_t n) { sunk += n; });
    EXPECT_EQ(sunk, c.frames) << "nothing is pulled once the output closed";
  }
}

}  // namespace
