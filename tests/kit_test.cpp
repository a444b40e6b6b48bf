// The sound kit's operations as the show calls them: the measured frame length, and the codes
// of calls made out of order or with wrong arguments.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/soundkit.hpp"
#include "platform/soundkit/kit.hpp"
#include "tests/support/run_in_machine.hpp"

namespace retrace {
namespace {

using testing::RunInMachine;

void NoTick() {}

// Twice the 8253 ticks of one display frame: 2 · 1,193,181.67 Hz · 359,200 / 25,175,000 s = 34,049.3.
TEST(Kit, MeasuredRateIsTwiceTheTimerTicksOfADisplayFrame) {
  RunInMachine([] {
    uint16_t rate = 0;
    ASSERT_EQ(SyncMeasureRate(&rate), soundOk);
    EXPECT_EQ(rate, 34049);
  });
}

TEST(Kit, CallsOutOfOrderGiveTheirCodes) {
  struct Case {
    const char* name;
    std::function<uint16_t()> call;
    uint16_t code;
  };
  // Each case runs on a kit that has had its defaults set and been started.
  const std::vector<Case> started = {
      {"SoundInit twice", [] { return SoundInit(); }, soundAlreadyInitialised},
      {"SyncStart with rate 0", [] { return SyncStart(0, &NoTick, nullptr, nullptr); }, soundInvalidArguments},
      {"SyncStart twice", [] { SyncStart(1, &NoTick, nullptr, nullptr); return SyncStart(1, &NoTick, nullptr, nullptr); },
       soundTimerFailure},
      {"SyncStop without SyncStart", [] { return SyncStop(); }, soundTimerFailure},
      {"SongStop with no song", [] { uint8_t m = 0; return SongStop(&m); }, soundNotPlaying},
      {"SongInfo with no song", [] { PlayerInfo* info = nullptr; return SongInfo(&info); }, soundNotPlaying},
      {"SongPlay without a module", [] { return SongPlay(nullptr, 0); }, soundInvalidArguments},
      {"SampleRemove of handle 0", [] { return SampleRemove(0); }, soundInvalidHandle},
      {"SampleRemove of a handle not given", [] { return SampleRemove(7); }, soundInvalidHandle},
      {"SampleAdd of type 2", [] { uint8_t d[4] = {}; uint16_t h = 0; return SampleAdd(d, 2, 4, 0, 0, 63, 0, 0, &h); },
       soundInvalidInstrument},
      {"SampleAdd with its loop past its end",
       [] { uint8_t d[4] = {}; uint16_t h = 0; return SampleAdd(d, 1, 4, 1, 5, 63, 1, 0, &h); }, soundInvalidInstrument},
      {"SoundMemAlloc of 0 bytes", [] { void* b = nullptr; return SoundMemAlloc(0, &b); }, soundInvalidArguments},
      {"SoundMemFree of a block it did not give", [] { uint8_t b = 0; return SoundMemFree(&b); }, soundInvalidBlock},
  };
  for (const Case& c : started) {
    SCOPED_TRACE(c.name);
    RunInMachine([&] {
      ASSERT_EQ(SoundSetDefaults(), soundOk);
      ASSERT_EQ(SoundInit(), soundOk);
      EXPECT_EQ(c.call(), c.code);
    });
  }
  // And on a kit that has not been started.
  const std::vector<Case> idle = {
      {"SoundInit before SoundSetDefaults", [] { return SoundInit(); }, soundNotInitialised},
      {"SyncStart before SoundInit", [] { SoundSetDefaults(); return SyncStart(1, &NoTick, nullptr, nullptr); },
       soundNotInitialised},
      {"SongPlay before SoundInit", [] { uint8_t m = 0; return SongPlay(&m, 0); }, soundNotInitialised},
      {"SoundClose before SoundInit", [] { return SoundClose(); }, soundNotInitialised},
  };
  for (const Case& c : idle) {
    SCOPED_TRACE(c.name);
    RunInMachine([&] { EXPECT_EQ(c.call(), c.code); });
  }
}

// What each choice of the setup screen sets for what follows: the filter length libopenmpt is
// given (1 = no interpolation, 8 = windowed sinc), the mixing rate, the format, the delay; and
// what a line does at its ends: every line wraps round but the sound delay, which stops at
// -200 and +200 ms. Lines: device, mixing rate, output format, interpolation, frame clock,
// sound delay.
TEST(SetupScreen, EachChoiceSetsWhatFollowsAndTheLinesEnds) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    int startDelay;  // the delay set before the screen opens
    int interpolation, rate;
    kit::OutputFormat format;
    kit::FrameClock clock;
    int delay;
  };
  using F = kit::OutputFormat;
  using C = kit::FrameClock;
  const Case cases[] = {
      {"as it stands", {"enter"}, 0, 1, 44100, F::Stereo16, C::Display70, 0},
      {"windowed sinc", {"down", "down", "down", "right", "enter"}, 0, 8, 44100, F::Stereo16, C::Display70, 0},
      {"interpolation right twice: none again", {"down", "down", "down", "right", "right", "enter"}, 0, 1, 44100,
       F::Stereo16, C::Display70, 0},
      {"interpolation left from none: windowed sinc", {"down", "down", "down", "left", "enter"}, 0, 8, 44100, F::Stereo16,
       C::Display70, 0},
      {"rate right: 48000", {"down", "right", "enter"}, 0, 1, 48000, F::Stereo16, C::Display70, 0},
      {"rate right twice: wraps to 11025", {"down", "right", "right", "enter"}, 0, 1, 11025, F::Stereo16, C::Display70, 0},
      {"rate left twice: 22050", {"down", "left", "left", "enter"}, 0, 1, 22050, F::Stereo16, C::Display70, 0},
      {"format left: wraps to mono 8-bit", {"down", "down", "left", "enter"}, 0, 1, 44100, F::Mono8, C::Display70, 0},
      {"format right: mono 16-bit", {"down", "down", "right", "enter"}, 0, 1, 44100, F::Mono16, C::Display70, 0},
      {"clock right: monitor refresh", {"up", "up", "right", "enter"}, 0, 1, 44100, F::Stereo16, C::MonitorRefresh, 0},
      {"delay right from +190: stops at +200", {"up", "right", "right", "right", "enter"}, 190, 1, 44100, F::Stereo16,
       C::Display70, 200},
      {"delay left from -190: stops at -200", {"up", "left", "left", "left", "enter"}, -190, 1, 44100, F::Stereo16,
       C::Display70, -200},
      {"delay right from 0", {"up", "right", "right", "enter"}, 0, 1, 44100, F::Stereo16, C::Display70, 20},
      {"up from the first line is the delay, down from it the device", {"up", "down", "down", "right", "enter"}, 0, 1,
       48000, F::Stereo16, C::Display70, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::HeadlessOptions options;
    options.setupKeys = c.keys;
    kit::Configuration got;
    const int startDelay = c.startDelay;
    RunInMachine(
        [&got, startDelay] {
          ASSERT_EQ(SoundSetDefaults(), soundOk);
          kit::Config.soundDelayMs = startDelay;
          EXPECT_EQ(SoundConfigure(), 1u) << "confirmed with Enter";
          got = kit::Config;
        },
        options);
    EXPECT_EQ(got.interpolation, c.interpolation);
    EXPECT_EQ(got.rate, c.rate);
    EXPECT_EQ(static_cast<int>(got.format), static_cast<int>(c.format));
    EXPECT_EQ(static_cast<int>(got.clock), static_cast<int>(c.clock));
    EXPECT_EQ(got.soundDelayMs, c.delay);
  }
}

}  // namespace
}  // namespace retrace
