// The virtual clock of the headless back end and the page's capture mode: time moves only while
// the show halts, one display frame (DotsPerFrame / DotClockHz seconds) per tick, with the
// time of day, scripted Esc presses and the audio rendered in lockstep, so that a run is exact
// and the same on every back end that uses it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "platform/backend.hpp"
#include "platform/machine.hpp"
#include "platform/monitor/display_clock.hpp"

namespace retrace::platform {

// The time of day `hundredths` of a second after midnight, a day later again from 24:00.
TimeOfDay TimeOfDayAt(uint64_t hundredths);

class VirtualClock {
 public:
  // `start`: the time of day at tick 0 (none: the host's, which does not stand still).
  // `escTicks`: Esc goes down just before these ticks' timer interrupts and up one tick later.
  VirtualClock(std::optional<TimeOfDay> start, std::vector<uint64_t> escTicks)
      : start_(start), escTicks_(std::move(escTicks)) {}

  uint64_t Tick() const { return tick_; }
  // The next tick begins: its scripted keys are raised; the caller raises its timer interrupt.
  void Advance();
  TimeOfDay Time() const;

  // ---- Audio in lockstep ----

  // An output opened at `rate` now: frames are counted from 0 at this tick.
  void OpenAudio(int rate, AudioPull pull, bool silent);
  void CloseAudio() { pull_ = nullptr; }
  bool AudioOpen() const { return pull_ != nullptr; }
  int Rate() const { return rate_; }
  // Frames rendered since the output opened.
  uint64_t AudioFrames() const { return audioFrames_; }
  // Renders the frames due by the current tick, exactly (the remainder carries from tick to
  // tick), in pulls of at most 1/50 s; each span (zeros with "No Sound") goes to
  // sink(const int16_t* stereo, size_t frames).
  template <class Sink>
  void RenderAudio(Sink&& sink) {
    if (!pull_) return;
    const uint64_t due = (tick_ - openTick_) * DotsPerFrame * static_cast<uint64_t>(rate_) / DotClockHz;
    size_t left = static_cast<size_t>(due - audioFrames_);
    while (left > 0) {
      const size_t n = std::min(left, buffer_.size() / 2);
      pull_(buffer_.data(), n);
      if (silent_) std::memset(buffer_.data(), 0, n * 4);
      sink(static_cast<const int16_t*>(buffer_.data()), n);
      audioFrames_ += n;
      left -= n;
    }
  }

 private:
  std::optional<TimeOfDay> start_;
  std::vector<uint64_t> escTicks_;
  uint64_t tick_ = 0;
  AudioPull pull_ = nullptr;
  bool silent_ = false;
  int rate_ = 44100;
  uint64_t openTick_ = 0;
  uint64_t audioFrames_ = 0;
  std::vector<int16_t> buffer_;
};

// A presented frame as it stands until the next halt: the page as copied, the DAC as the
// palette leaves it until then.
struct HeldFrame {
  bool held = false;
  uint64_t number = 0;  // from 1
  uint64_t tick = 0;    // the tick it was presented on
  ScreenState screen;

  void Hold(uint64_t frame, uint64_t atTick) {
    held = true;
    number = frame;
    tick = atTick;
    ReadScreen(screen);
  }
  // The screen changed without a present: the DAC brought up to date. False when the mode
  // left 13h, which ends the frame.
  bool Refresh() { return !held || RefreshFrameDac(screen); }
  // True once for a held frame: it ends now.
  bool Release() { return std::exchange(held, false); }
};

}  // namespace retrace::platform
