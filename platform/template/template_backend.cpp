// The template back end. One thread: the show's. Whatever a back end's host is, it provides
// the operations of platform/backend.hpp on the thread that runs the show and answers through
// the interrupt lines of platform/machine.hpp; the operations left out here keep the
// contract's defaults (the host's time of day, standard output and standard error, no bell, no
// screen, no devices for the setup screen besides "No Sound").
#include "platform/template/template_backend.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/backend.hpp"
#include "platform/machine.hpp"
#include "platform/pc.hpp"

namespace retrace::platform {
namespace {

class TemplateBackend final : public Backend {
 public:
  // Must return only after an interrupt has been handled. A back end with threads waits here
  // (WaitForInterruptSince) for its timer or its keys; this one has none, so the halt itself
  // is the clock: one tick passes, the sound for it is pulled, and the tick's interrupt runs.
  void Halt() override {
    seconds_ += frameTick_ ? 1.0 / frameHz_ : 1.0 / BiosTickHz;
    PullSound();
    RaiseTimerInterrupt(frameTick_);  // null: the plain BIOS tick
  }

  // Must make `tick` the timer interrupt's handler, once per display frame at `hz` (a back end
  // that follows the host's refresh for `monitorRefresh` reports it in MonitorRefreshHz).
  void StartFrameTimer(double hz, bool, TickHandler tick) override {
    frameHz_ = hz;
    frameTick_ = tick;
  }

  // Must go back to the BIOS tick.
  void StopFrameTimer() override { frameTick_ = nullptr; }

  // Must answer the program's wait for a key: a back end with a keyboard shows the text screen
  // now and lets its keys come; this one confirms the setup screen with Enter.
  void AwaitingKey() override {
    if (BiosKeyAvailable()) return;
    RaiseKeyboardInterrupt(ScanEnter);
    RaiseKeyboardInterrupt(ScanMakeOrBreak(ScanEnter, false));
  }

  // Must start pulling `pull` at `rate` frames a second from frame 0, and keep its pace even
  // when nothing is heard, since the song's position drives the show.
  bool OpenAudio(int, int rate, AudioPull pull, std::string&) override {
    rate_ = rate;
    pull_ = pull;
    pulled_ = 0;
    seconds_ = 0.0;
    return true;
  }

  // Must stop calling `pull` before it returns.
  void CloseAudio() override { pull_ = nullptr; }

  // Must report the frames that have left the speaker by now; nothing plays these, so each is
  // heard as it is pulled.
  uint64_t FramesHeard() override { return pulled_; }

 private:
  void PullSound() {
    if (!pull_) return;
    const auto due = static_cast<uint64_t>(seconds_ * rate_);
    while (pulled_ < due) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(due - pulled_, Scratch / 2));
      pull_(scratch_, n);
      pulled_ += n;
    }
  }

  static constexpr size_t Scratch = 2048;  // 16-bit samples, two a frame
  double frameHz_ = 70.0;
  TickHandler frameTick_ = nullptr;
  double seconds_ = 0.0;  // since the sound opened
  AudioPull pull_ = nullptr;
  int rate_ = 44100;
  uint64_t pulled_ = 0;
  int16_t scratch_[Scratch] = {};
};

}  // namespace

int RunTemplate(void (*show)()) {
  TemplateBackend backend;
  // Plug in, power on, then run the show on the thread that is to run it.
  SetBackend(&backend);
  PowerOn();
  const int code = RunProgram(show);
  SetBackend(nullptr);
  return code;
}

}  // namespace retrace::platform
