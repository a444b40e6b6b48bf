// The sound kit's operations as the show calls them: the measured frame length, and the codes
// of calls made out of order or with wrong arguments.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/soundkit.hpp"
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

}  // namespace
}  // namespace retrace
