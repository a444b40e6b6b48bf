// The virtual clock's ticks and time of day, its audio output opened.
#include "platform/virtual_clock.hpp"

namespace retrace::platform {

TimeOfDay TimeOfDayAt(uint64_t hundredths) {
  hundredths %= 24ull * 3600 * 100;
  // For example, 4530250 gives 12:35:02.50.
  return TimeOfDay{static_cast<uint8_t>(hundredths / 360000), static_cast<uint8_t>(hundredths / 6000 % 60),
                   static_cast<uint8_t>(hundredths / 100 % 60), static_cast<uint8_t>(hundredths % 100)};
}

void VirtualClock::Advance() {
  ++tick_;
  // The whole list is scanned at each tick, so its order does not matter.
  for (const uint64_t t : escTicks_) {
    if (t == tick_) RaiseKeyboardInterrupt(ScanEsc);
    if (t + 1 == tick_) RaiseKeyboardInterrupt(ScanMakeOrBreak(ScanEsc, false));
  }
}

TimeOfDay VirtualClock::Time() const {
  if (!start_) return HostTimeOfDay();
  // The clock moves with the virtual time.
  const TimeOfDay& t = *start_;
  uint64_t hundredths = ((t.Hours * 60ull + t.Minutes) * 60ull + t.Seconds) * 100ull + t.Hundredths;
  // Computed from the total tick count, multiplying before dividing, so rounding does not build up
  // from tick to tick.
  hundredths += tick_ * DotsPerFrame * 100 / DotClockHz;
  return TimeOfDayAt(hundredths);
}

void VirtualClock::OpenAudio(int rate, AudioPull pull, bool silent) {
  pull_ = pull;
  rate_ = rate;
  silent_ = silent;
  // RenderAudio counts the frames due from this tick.
  openTick_ = tick_;
  audioFrames_ = 0;
  // Two samples a frame: 44100 gives 898 frames, 1796 samples. RenderAudio takes half this size as
  // its largest pull.
  buffer_.assign(static_cast<size_t>(rate / 50 + 16) * 2, 0);
}

}  // namespace retrace::platform
