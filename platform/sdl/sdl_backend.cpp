// The SDL back end. Threads: main (events, presenter, keyboard "interrupts"), show, timer
// (system tick, then the display-locked frame tick), the sound output's thread, and the
// signal watch.
//
// Every way out ends in one order: the show thread finishes (a quit request holds Esc down,
// so the show goes through its own shutdown and prints its credits), then the timer thread
// stops, then the sound output (after which nothing renders the song), then the signal watch;
// only then is the window closed and SDL shut down, and the process returns from main. No
// exit() runs while a thread of ours does: a lost X connection and a window destroyed by
// another client are noted by our Xlib handlers and end the run this way too (a connection
// lost inside a call of the main thread ends it from that call, in the same order, and exits
// there: EndAtLostConnection). Only the main thread touches the display: the others wake it
// through main_wake.hpp.
#include "platform/sdl/sdl_backend.hpp"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/backend.hpp"
#include "platform/machine.hpp"
#include "platform/monitor/display.hpp"
#include "platform/pc.hpp"
#include "platform/keyboard/keymap.hpp"
#include "platform/sdl/audio_output.hpp"
#include "platform/sdl/frame_timer.hpp"
#include "platform/sdl/main_wake.hpp"
#include "platform/sdl/presenter.hpp"
#include "platform/host/own_file.hpp"
#include "platform/host/signal_watch.hpp"
#include "platform/sdl/window.hpp"
#include "platform/sdl/x11_watch.hpp"
#include "platform/standard_streams.hpp"

namespace retrace::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Changed pixels this close in a row are converted and redrawn as one span. A span costs
// more to start than a few dozen pixels cost to redraw with the values they already have:
// over the show's frames 32 drew a present in half the time 4 did at 640 x 480, and in less
// at 1920 x 1080 and 3840 x 2160 too (bench/present_bench).
constexpr int MergeGap = 32;

class SdlBackend final : public Backend {
 public:
  explicit SdlBackend(const WindowOptions& options) : options_(options) {}

  // ---- Backend: called on the show thread ----

  // A sound device lost meanwhile is replaced here, between frames.
  void Halt() override {
    WakeForChanges();
    timer_.ShowHalts();
    WaitForInterruptSince(seen_);
    KeepSoundGoing();
  }

  // A present wakes the main loop at once; other changes (a palette, text) wait for the next
  // halt, key wait or present, so that a frame's palette and page are taken in one wake-up.
  // A page copied in answer to a frame tick is timed from the tick it was drawn for: the one
  // after the tick of the page before, which is what the picture's delay told the sound. A
  // loaded machine wakes the timer and the show late, or the show misses that tick and copies
  // at the next one; that lateness is part of the picture's delay as much as the present is.
  void ScreenChanged(bool present) override {
    if (!present) {
      if (!dirty_.exchange(true)) unwoken_ = true;
      return;
    }
    const auto now = Clock::now(), tick = timer_.LastFrameTick();
    const auto recent = [&](Clock::time_point t, Clock::time_point by) {
      return t.time_since_epoch().count() != 0 && t <= by && by - t < std::chrono::milliseconds(100);
    };
    const bool fromTick = recent(tick, now);
    const Clock::time_point drawnFor = fromTick && recent(drawnFor_, tick) ? drawnFor_ : fromTick ? tick : now;
    drawnFor_ = fromTick ? tick + timer_.FramePeriod() : Clock::time_point{};
    pageCopied_.store(drawnFor.time_since_epoch().count());
    if (!dirty_.exchange(true) || unwoken_) WakeMain();
    unwoken_ = false;
  }

  // The program waits for a BIOS key: what it wrote to the text screen is complete.
  void AwaitingKey() override {
    dirty_.store(true);
    unwoken_ = true;
    WakeForChanges();
  }

  std::vector<std::string> AudioDevices() override { return devices_; }

  bool OpenAudio(int device, int rate, AudioPull pull, std::string& error) override {
    CloseAudio();
    rate_ = rate;
    pull_ = pull;
    if (device != AudioDeviceNoSound && output_) {
      if (output_->Open(device, rate, pull, error)) {
        active_ = output_.get();
        return true;
      }
      // The chosen device did not open: the song keeps its pace, silently.
      Problem("the sound device did not open (" + error + "); going on without sound");
    }
    silent_ = MakeSilentOutput();
    silent_->Open(device, rate, pull, error);
    active_ = silent_.get();
    return true;
  }

  void CloseAudio() override {
    if (active_) active_->Close();
    active_ = nullptr;
    silent_.reset();
  }

  uint64_t FramesHeard() override { return active_ ? active_->AudibleFrames() : 0; }

  // The next picture is seen at the next frame tick plus the time a page takes to the screen.
  double PictureDelay() override {
    const auto seen = timer_.NextTick() + Clock::duration(presentDelay_.load());
    return std::chrono::duration<double>(seen - Clock::now()).count();
  }

  void StartFrameTimer(double hz, bool monitorRefresh, TickHandler tick) override {
    timer_.StartFrames(hz, monitorRefresh, tick);
  }
  void StopFrameTimer() override { timer_.StopFrames(); }
  double MonitorRefreshHz() override { return refreshHz_; }

  // ---- the main thread ----

  int Run(void (*show)()) {
    TakePulseLatencyRequest();
    SkipComposeTable();
    // Before any other thread exists, so that every thread inherits the blocked signals.
    signals_.Start(&SdlBackend::OnSignal, this);
    const int code = RunWithSignals(show);
    StopWatches();
    return code;
  }

 private:
  int RunWithSignals(void (*show)()) {
    PresentChoice choice = PresentChoice::Automatic;
    std::string value;
    if (!PresentChoiceFromEnvironment(choice, value)) {
      Problem("RETRACE_PRESENT is \"" + value + "\": it takes gpu or cpu");
      return 2;
    }
    if (!OpenDisplay(choice)) {
      SDL_Quit();
      return 1;
    }
    OpenSound();
    RunShow(show);
    return ExitCode(TearDown());
  }

  // SDL's video, the window (made for the GPU where there is one) and its presenter. False,
  // with one line said, when there is no display to show on.
  bool OpenDisplay(PresentChoice choice) {
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // The CPU presenter draws into the display system's own surface (shared memory on X11).
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    std::string error;
    if (!OpenVideo(error)) {
      Problem(error);
      return false;
    }
    const bool gpu = WantGpu(choice);
    if (!window_.Create(options_.width, options_.height, gpu ? GpuWindowFlags() : 0, error)) {
      Problem(error);
      return false;
    }
    WatchX11(window_.Get());
    OpenMainWake(window_.Get());
    ChoosePresenter(gpu);
    if (options_.fullscreen) window_.SetFullscreen(true);
    SDL_DisplayMode mode{};
    if (SDL_GetCurrentDisplayMode(SDL_GetWindowDisplayIndex(window_.Get()), &mode) == 0 && mode.refresh_rate > 0)
      refreshHz_ = mode.refresh_rate;
    return true;
  }

  // The GPU where the system's renderer is hardware; by hand with RETRACE_PRESENT.
  bool WantGpu(PresentChoice choice) {
    if (choice == PresentChoice::Cpu) return false;
    const GpuProbe probe = ProbeGpu(choice == PresentChoice::Gpu);
    if (choice != PresentChoice::Gpu) return probe.hardware;
    if (!probe.available) Problem("RETRACE_PRESENT=gpu, but there is no OpenGL here; presenting on the CPU");
    return probe.available;
  }

  // The GPU presenter when it was chosen and starts, else the CPU's.
  void ChoosePresenter(bool gpu) {
    if (gpu) {
      std::string error;
      presenter_ = MakeGpuPresenter(window_.Get(), error);
      if (!presenter_) Problem("the GPU renderer did not start (" + error + "); presenting on the CPU");
    }
    if (!presenter_) presenter_ = MakeCpuPresenter(window_.Get());
  }

  // The sound system for the run, when there is one, and its devices for the setup screen.
  void OpenSound() {
    output_ = FindAudioOutput();
    if (output_) devices_ = output_->Devices();
  }

  // The show on its own thread, the events on this one, until the run ends; then the show
  // thread, the timer and the sound stop, in that order (see the top of this file).
  void RunShow(void (*show)()) {
    SetBackend(this);
    PowerOn();
    timer_.Start(&quitRequested_);
    showThread_ = std::thread([this, show] { ShowThread(show); });
    losing_ = this;
    SetX11LossEnding(&SdlBackend::EndAtLostConnection);
    EventLoop();
    SetX11LossEnding(nullptr);
    StopShow();
  }

  void StopShow() {
    RequestQuit();
    showThread_.join();
    timer_.Stop();
    CloseAudio();
    output_.reset();
    SetBackend(nullptr);
  }

  void StopWatches() {
    signals_.Stop();
    CloseMainWake();
  }

  // The X connection was lost inside a call of the main thread's (an event read, the driver's
  // swap). That call is not returned into: the run ends from here in the usual order (the
  // show's shutdown prints its credits, then our threads stop) and the process exits with the
  // one line and code 1. Nothing here asks anything of the display, and nothing is freed that
  // a thread still running (the driver's) might use.
  [[noreturn]] static void EndAtLostConnection() {
    SdlBackend* self = losing_;
    SetX11LossEnding(nullptr);
    self->StopShow();
    const int code = self->ExitCode(self->TearDown());
    self->StopWatches();
    std::fflush(nullptr);
    std::_Exit(code);
  }

  // Closes the window and SDL, unless the display is gone: then nothing more is asked of it
  // (SDL would wait forever for the server's answers) and its objects go with the process.
  DisplayLoss TearDown() {
    const DisplayLoss lost = X11Loss();
    if (lost == DisplayLoss::Intact) {
      presenter_.reset();
      window_.Destroy();
      SDL_Quit();
    } else {
      SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
    return lost;
  }

  // 1 with one line for a lost display or console text that could not be written, 128 + N
  // after signal N, else the show's.
  int ExitCode(DisplayLoss lost) {
    if (lost == DisplayLoss::Connection) {
      Problem("lost the connection to the display " + X11DisplayName());
      return 1;
    }
    if (lost == DisplayLoss::Window) {
      Problem("the window was destroyed by another program");
      return 1;
    }
    // Whatever the show's code: the run failed.
    if (StandardOutputError() != 0) return CheckStandardOutput(1, ProgramName());
    if (const int signal = signals_.Taken()) return 128 + signal;
    return exitCode_.load();
  }

  // The sound went away mid-run: the song goes on silently from where it was heard.
  void KeepSoundGoing() {
    if (!active_ || !active_->Lost()) return;
    const uint64_t heard = active_->AudibleFrames();
    Problem("the sound device was lost; going on without sound");
    active_->Close();
    silent_ = MakeSilentOutput(heard);
    std::string error;
    silent_->Open(AudioDeviceNoSound, rate_, pull_, error);
    active_ = silent_.get();
  }

  static void OnSignal(int, void* user) {
    auto* self = static_cast<SdlBackend*>(user);
    self->RequestQuit();
    WakeMain();
  }

  // Show thread: the main loop is woken for changes that did not wake it yet.
  void WakeForChanges() {
    if (!unwoken_) return;
    unwoken_ = false;
    WakeMain();
  }

  void ShowThread(void (*show)()) {
    int code = 0;
    try {
      code = RunProgram(show);
    } catch (const std::exception& failure) {
      Problem(failure.what());
      code = 1;
    }
    exitCode_.store(code);
    showEnded_.store(true);
    WakeMain();
  }

  void EventLoop() {
    bool holding = false;  // the show has ended; the final screen stays until a key or close
    // As after a pause: the first presents (the setup screen as it is drawn) are not held back.
    auto lastPresent = Clock::now() - std::chrono::milliseconds(50);
    for (;;) {
      if (X11Loss() != DisplayLoss::Intact) {
        // Nothing more goes to the display; the show ends through its shutdown meanwhile.
        RequestQuit();
        while (!showEnded_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return;
      }
      const TickHandler monitorTick = timer_.MonitorTick();
      const bool continuous = monitorTick != nullptr;
      SDL_Event event;
      bool got = continuous ? SDL_PollEvent(&event) : WaitForEvent(event, 120);
      while (got) {
        switch (event.type) {
          case SDL_QUIT:
            if (holding) return;
            RequestQuit();
            break;
          case SDL_KEYDOWN:
          case SDL_KEYUP:
            if (holding && event.type == SDL_KEYDOWN && !FullscreenKey(event.key)) return;
            Key(event.key, holding);
            break;
          case SDL_WINDOWEVENT:
            if (event.window.event == SDL_WINDOWEVENT_MOVED || event.window.event == SDL_WINDOWEVENT_SIZE_CHANGED ||
                event.window.event == SDL_WINDOWEVENT_SHOWN)
              window_.KeepFullscreen();
            presenter_->WindowChanged();
            windowDirty_ = true;
            break;
          case SDL_SYSWMEVENT:
            if (event.syswm.msg) NoteX11Event(*event.syswm.msg);
            break;
          default:
            break;
        }
        got = SDL_PollEvent(&event);
      }
      if (X11Loss() != DisplayLoss::Intact) continue;
      if (showEnded_.load() && !holding) {
        if (quitRequested_.load()) return;
        holding = true;
        windowDirty_ = true;
      }
      if (holding && quitRequested_.load()) return;  // a signal while the final screen stays

      const bool blinkNow = (SDL_GetTicks() / 267) % 2 == 0;
      const bool blinkChanged = blinkNow != blink_ && textMode_ && state_->cursorVisible;
      blink_ = blinkNow;
      bool changed = dirty_.exchange(false) || blinkChanged;
      bool spans = false;  // `changes_` says which pixels changed
      if (changed && !blinkChanged && !pixels_.empty()) {
        // What changed is found on the 8-bit screen and the DAC, before any conversion: in
        // mode 13h the changed spans of rows are converted and drawn, and nothing when the
        // screen shows the same as the one drawn (a page copied again, a palette entry
        // written with its own value).
        ReadScreen(*next_);
        if (next_->mode == Mode13h && state_->mode == Mode13h && width_ == 320 && height_ == 200) {
          ChangedSpans(*state_, *next_, MergeGap, changes_);
          changed = spans = !changes_.spans.empty();
          if (changed) RenderSpans(*next_, changes_, pixels_.data());
        } else {
          changed = !SameSight(*next_, *state_);
        }
        if (changed) std::swap(state_, next_);
      } else if (changed || pixels_.empty()) {
        ReadScreen(*state_);
      }
      if (changed || windowDirty_ || continuous) {
        if ((changed && !spans) || pixels_.empty()) {
          RenderScreen(*state_, blink_, pixels_, width_, height_);
          textMode_ = state_->mode != Mode13h;
        }
        windowDirty_ = false;
        const Clock::rep copied = pageCopied_.exchange(0);
        const bool shown = presenter_->Show(pixels_.data(), width_, height_, changed, spans ? &changes_ : nullptr);
        if (shown && copied != 0) NotePresentDelay(Clock::now() - Clock::time_point(Clock::duration(copied)));
        if (!presenter_->Vsync() && (shown || continuous)) {
          // Presents keep to the host's refresh (60 Hz when it is not known).
          const auto due = lastPresent + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                             1.0 / (refreshHz_ > 1.0 ? refreshHz_ : 60.0)));
          std::this_thread::sleep_until(due);
          lastPresent = std::max(due, Clock::now() - std::chrono::milliseconds(50));
        }
        if (monitorTick) RaiseTimerInterrupt(monitorTick);
      }
    }
  }

  // Whether two screens look the same: the frame and the DAC in mode 13h, the cells and the
  // cursor in text mode.
  static bool SameSight(const ScreenState& a, const ScreenState& b) {
    if (a.mode != b.mode) return false;
    if (a.mode == Mode13h)
      return std::memcmp(a.frame, b.frame, sizeof a.frame) == 0 && std::memcmp(a.dac, b.dac, sizeof a.dac) == 0;
    return std::memcmp(a.text, b.text, sizeof a.text) == 0 && a.cursorColumn == b.cursorColumn &&
           a.cursorRow == b.cursorRow && a.cursorVisible == b.cursorVisible;
  }

  // A running mean of the time from the tick of the show's page copy to the end of its present.
  void NotePresentDelay(Clock::duration delay) {
    if (delay < Clock::duration::zero() || delay > std::chrono::milliseconds(200)) return;
    const auto mean = Clock::duration(presentDelay_.load());
    presentDelay_.store((mean + (delay - mean) / 16).count());
  }

  // Alt as it was when the key went down: SDL_GetModState() is the state after every event
  // already queued, which may hold Alt's release too.
  static bool FullscreenKey(const SDL_KeyboardEvent& key) {
    return key.keysym.scancode == SDL_SCANCODE_F11 ||
           (key.keysym.scancode == SDL_SCANCODE_RETURN && (key.keysym.mod & KMOD_ALT));
  }

  void Key(const SDL_KeyboardEvent& key, bool holding) {
    const bool down = key.type == SDL_KEYDOWN;
    if (FullscreenKey(key)) {
      if (down && !key.repeat) window_.ToggleFullscreen();
      return;
    }
    if (!holding) RaiseHostKey(key.keysym.scancode, down);
  }

  // Ends the run through its normal shutdown: Esc is held down (with typematic repeats) until
  // the show has ended.
  void RequestQuit() {
    quitRequested_.store(true);
    timer_.Wake();
  }

  WindowOptions options_;
  ShowWindow window_;
  std::unique_ptr<Presenter> presenter_;
  bool windowDirty_ = true;
  bool blink_ = false;
  bool textMode_ = true;
  double refreshHz_ = 0.0;
  ScreenState screens_[2];
  ScreenState* state_ = &screens_[0];  // the screen last drawn
  ScreenState* next_ = &screens_[1];   // the screen read at a wake-up, compared with it (the two
                                       // change places when it is drawn, instead of a copy)
  PictureScaler::Changes changes_;  // what differs between the two, in mode 13h
  std::vector<uint32_t> pixels_;
  int width_ = 0, height_ = 0;

  std::atomic<bool> dirty_{true};
  Clock::time_point drawnFor_{};            // show thread: the tick the page being drawn is for
  std::atomic<Clock::rep> pageCopied_{0};    // when the show last copied a page to the screen
  std::atomic<Clock::rep> presentDelay_{0};  // from such a copy's tick to the picture on the screen
  std::atomic<bool> showEnded_{false};
  std::atomic<bool> quitRequested_{false};
  std::atomic<int> exitCode_{0};
  uint64_t seen_ = 0;     // show thread only
  bool unwoken_ = false;  // show thread: changes the main loop was not woken for

  std::thread showThread_;
  static inline SdlBackend* losing_ = nullptr;  // the run EndAtLostConnection ends (main thread)
  FrameTimer timer_;
  SignalWatch signals_;

  std::unique_ptr<AudioOutput> output_;  // the sound system, for the run
  std::unique_ptr<AudioOutput> silent_;  // "No Sound", while open
  AudioOutput* active_ = nullptr;        // show thread (and the ending, after it joined)
  int rate_ = 44100;
  AudioPull pull_ = nullptr;
  std::vector<std::string> devices_;
};

}  // namespace

int RunSdl(void (*show)(), const WindowOptions& options) {
  SdlBackend backend(options);
  return backend.Run(show);
}

}  // namespace retrace::platform
