// The SDL back end. Threads: main (events, presenter, keyboard "interrupts"), show, timer
// (system tick, then the display-locked frame tick), and SDL's audio thread.
#include "platform/sdl/sdl_backend.hpp"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/backend.hpp"
#include "platform/backend_hooks.hpp"
#include "platform/machine.hpp"
#include "platform/monitor/display.hpp"
#include "platform/monitor/scaler.hpp"
#include "platform/pc.hpp"
#include "platform/keyboard/keymap.hpp"

namespace retrace::platform {
namespace {

using Clock = std::chrono::steady_clock;

Uint32 wakeEvent = 0;

class SdlBackend final : public Backend, public BackendHooks {
 public:
  // ---- called on the show thread ----

  void Halt() override { WaitForInterruptSince(seen_); }

  void ScreenChanged(bool) override {
    if (!dirty_.exchange(true)) {
      SDL_Event e{};
      e.type = wakeEvent;
      SDL_PushEvent(&e);
    }
  }

  // The program waits for a BIOS key: what it wrote to the text screen is complete.
  void AwaitingKey() override { ScreenChanged(false); }

  TimeOfDay Time() override {
    return HostTimeOfDay();
  }

  std::vector<std::string> AudioDevices() override { return devices_; }

  bool OpenAudio(int device, int rate, AudioPull pull, std::string& error) override {
    pull_.store(pull);
    rate_ = rate;
    if (device != AudioDeviceNoSound && OpenDevice(device, rate, error)) return true;
    if (device != AudioDeviceNoSound) {
      // The chosen device did not open: the dummy driver keeps the song's pace, silently.
      std::fprintf(stderr, "retrace: audio device failed (%s); going on without sound\n", error.c_str());
      SDL_AudioQuit();
      if (SDL_AudioInit("dummy") == 0 && OpenDevice(-1, rate, error)) return true;
    }
    StartSilentPump();
    return true;
  }

  void CloseAudio() override {
    if (audioDevice_) {
      SDL_CloseAudioDevice(audioDevice_);
      audioDevice_ = 0;
    }
    StopSilentPump();
    pull_.store(nullptr);
  }

  uint64_t AudibleFrames() override {
    std::lock_guard lock(audioLock_);
    if (!audioDevice_) return delivered_;
    // The buffer handed over at the last callback plays after the one before it; the frame
    // now at the speaker lies one buffer behind what was delivered, plus the time since.
    const double elapsed = std::chrono::duration<double>(Clock::now() - callbackTime_).count();
    const uint64_t start = deliveredBefore_ >= bufferFrames_ ? deliveredBefore_ - bufferFrames_ : 0;
    const uint64_t audible = start + static_cast<uint64_t>(elapsed * rate_);
    return std::min(audible, deliveredBefore_);
  }

  void StartFrameTimer(double hz, bool monitorRefresh, TickHandler tick) override {
    {
      std::lock_guard lock(timerLock_);
      frameHz_ = hz;
      frameTick_ = tick;
      monitorClock_ = monitorRefresh;
      next_ = Clock::now();
    }
    monitorTick_.store(monitorRefresh ? tick : nullptr);
    timerWake_.notify_all();
  }

  void StopFrameTimer() override {
    {
      std::lock_guard lock(timerLock_);
      frameTick_ = nullptr;
      monitorClock_ = false;
      next_ = Clock::now();
    }
    monitorTick_.store(nullptr);
    timerWake_.notify_all();
  }

  double MonitorRefreshHz() override { return refreshHz_; }

  // ---- the main thread ----

  int Run(void (*show)()) {
    // SDL turns SIGINT and SIGTERM into a quit request: they end the run like the close button.
    // The window's surface is the display system's own (shared memory on X11), not a texture.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
      std::fprintf(stderr, "retrace: no display: %s\n", SDL_GetError());
      return 1;
    }
    wakeEvent = SDL_RegisterEvents(1);
    window_ = SDL_CreateWindow("retrace", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 640, 480,
                               SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
    if (!window_) {
      std::fprintf(stderr, "retrace: no display: %s\n", SDL_GetError());
      SDL_Quit();
      return 1;
    }
    // The picture is scaled on the CPU by the same code that scales captures, straight into
    // the window's surface: no graphics driver is loaded, and the window shows exactly what a
    // recording of the run shows.
    if (!SDL_GetWindowSurface(window_)) {
      std::fprintf(stderr, "retrace: no display: %s\n", SDL_GetError());
      SDL_DestroyWindow(window_);
      SDL_Quit();
      return 1;
    }
    SDL_DisplayMode mode{};
    if (SDL_GetCurrentDisplayMode(SDL_GetWindowDisplayIndex(window_), &mode) == 0 && mode.refresh_rate > 0)
      refreshHz_ = mode.refresh_rate;

    if (SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) {
      const int count = SDL_GetNumAudioDevices(0);
      for (int i = 0; i < count; ++i)
        if (const char* name = SDL_GetAudioDeviceName(i, 0)) devices_.emplace_back(name);
    }

    SetBackend(this);
    SetBackendHooks(this);
    PowerOn();
    timerThread_ = std::thread([this] { TimerLoop(); });
    showThread_ = std::thread([this, show] { ShowThread(show); });

    EventLoop();

    showThread_.join();
    {
      std::lock_guard lock(timerLock_);
      timerQuit_ = true;
    }
    timerWake_.notify_all();
    timerThread_.join();
    CloseAudio();
    SetBackendHooks(nullptr);
    SetBackend(nullptr);
    SDL_DestroyWindow(window_);
    SDL_Quit();
    return exitCode_.load();
  }

 private:
  void ShowThread(void (*show)()) {
    exitCode_.store(RunProgram(show));
    showEnded_.store(true);
    SDL_Event e{};
    e.type = wakeEvent;
    SDL_PushEvent(&e);
  }

  void EventLoop() {
    bool holding = false;  // the show has ended; the final screen stays until a key or close
    auto lastPresent = Clock::now();
    for (;;) {
      const bool continuous = monitorTick_.load() != nullptr;
      SDL_Event event;
      bool got = continuous ? SDL_PollEvent(&event) : SDL_WaitEventTimeout(&event, 120);
      while (got) {
        switch (event.type) {
          case SDL_QUIT:
            if (holding) return;
            RequestQuit();
            break;
          case SDL_KEYDOWN:
          case SDL_KEYUP:
            if (holding && event.type == SDL_KEYDOWN) return;
            if (!holding) Key(event.key);
            break;
          case SDL_WINDOWEVENT:
            windowDirty_ = true;
            break;
          default:
            break;
        }
        got = SDL_PollEvent(&event);
      }
      if (showEnded_.load() && !holding) {
        if (quitRequested_.load()) return;
        holding = true;
        windowDirty_ = true;
      }
      const bool blinkNow = (SDL_GetTicks() / 267) % 2 == 0;
      const bool blinkChanged = blinkNow != blink_;
      blink_ = blinkNow;
      const bool changed = dirty_.exchange(false);
      if (changed || windowDirty_ || continuous || (blinkChanged && textMode_ && state_.cursorVisible)) {
        windowDirty_ = false;
        Present(blink_);
        // Presents keep to the host's refresh (60 Hz when it is not known).
        const auto due = lastPresent + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(1.0 / (refreshHz_ > 1.0 ? refreshHz_ : 60.0)));
        std::this_thread::sleep_until(due);
        lastPresent = std::max(due, Clock::now() - std::chrono::milliseconds(50));
        if (TickHandler tick = monitorTick_.load()) RaiseTimerInterrupt(tick);
      }
    }
  }

  void Key(const SDL_KeyboardEvent& key) {
    const bool down = key.type == SDL_KEYDOWN;
    const SDL_Keymod mods = SDL_GetModState();
    if (down && (key.keysym.scancode == SDL_SCANCODE_F11 ||
                 (key.keysym.scancode == SDL_SCANCODE_RETURN && (mods & KMOD_ALT)))) {
      if (!key.repeat) ToggleFullscreen();
      return;
    }
    if (!down && (key.keysym.scancode == SDL_SCANCODE_F11 || (key.keysym.scancode == SDL_SCANCODE_RETURN && (mods & KMOD_ALT))))
      return;
    const ScanCode code = HidToSet1(key.keysym.scancode);
    if (code.code == 0) return;
    // Held keys repeat their make code, as the keyboard's typematic does.
    if (code.extended) RaiseKeyboardInterrupt(0xE0);
    RaiseKeyboardInterrupt(down ? code.code : static_cast<uint8_t>(code.code | 0x80));
  }

  void ToggleFullscreen() {
    const bool full = SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN_DESKTOP;
    SDL_SetWindowFullscreen(window_, full ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP);
    windowDirty_ = true;
  }

  // Closing the window ends the run through its normal shutdown: Esc is held down (with
  // typematic repeats) until the show has ended.
  void RequestQuit() {
    quitRequested_.store(true);
    timerWake_.notify_all();
  }

  void Present(bool cursorOn) {
    ReadScreen(state_);
    int w = 0, h = 0;
    RenderScreen(state_, cursorOn, pixels_, w, h);
    textMode_ = state_.mode != Mode13h;
    SDL_Surface* surface = SDL_GetWindowSurface(window_);
    if (!surface) return;
    // 4:3 letterbox with crisp pixels: an integer nearest-neighbour enlargement, then a
    // smooth fit to the window.
    const PictureLayout layout = LayoutPicture(surface->w, surface->h, h);
    const Uint32 format = surface->format->format;
    if (format == SDL_PIXELFORMAT_RGB888 || format == SDL_PIXELFORMAT_ARGB8888) {
      if (SDL_MUSTLOCK(surface)) SDL_LockSurface(surface);
      ScalePictureXrgb(pixels_.data(), w, h, layout, static_cast<uint32_t*>(surface->pixels), surface->w, surface->h,
                       static_cast<size_t>(surface->pitch));
      if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
    } else {
      scaled_.resize(static_cast<size_t>(surface->w) * static_cast<size_t>(surface->h));
      ScalePictureXrgb(pixels_.data(), w, h, layout, scaled_.data(), surface->w, surface->h,
                       static_cast<size_t>(surface->w) * 4);
      SDL_ConvertPixels(surface->w, surface->h, SDL_PIXELFORMAT_RGB888, scaled_.data(), surface->w * 4, format,
                        surface->pixels, surface->pitch);
    }
    SDL_UpdateWindowSurface(window_);
  }

  void TimerLoop() {
    std::unique_lock lock(timerLock_);
    next_ = Clock::now();
    while (!timerQuit_) {
      const bool frameClock = frameTick_ != nullptr && !monitorClock_;
      const double hz = frameClock ? frameHz_ : BiosTickHz;
      next_ += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / hz));
      const auto now = Clock::now();
      if (next_ < now - std::chrono::milliseconds(200)) next_ = now;  // after a stall, do not race to catch up
      timerWake_.wait_until(lock, next_, [this] { return timerQuit_; });
      if (timerQuit_) break;
      if (Clock::now() < next_) continue;  // woken by a change: recompute
      TickHandler tick = frameClock ? frameTick_ : nullptr;
      const bool quitting = quitRequested_.load();
      lock.unlock();
      if (quitting) RaiseKeyboardInterrupt(0x01);
      RaiseTimerInterrupt(tick);
      lock.lock();
    }
  }

  bool OpenDevice(int device, int rate, std::string& error) {
    SDL_AudioSpec want{}, have{};
    want.freq = rate;
    want.format = AUDIO_S16SYS;
    want.channels = 2;
    want.samples = 1024;
    want.callback = &SdlBackend::AudioCallback;
    want.userdata = this;
    const char* name = device >= 0 && static_cast<size_t>(device) < devices_.size() ? devices_[static_cast<size_t>(device)].c_str() : nullptr;
    audioDevice_ = SDL_OpenAudioDevice(name, 0, &want, &have, 0);
    if (!audioDevice_) {
      error = SDL_GetError();
      return false;
    }
    {
      std::lock_guard lock(audioLock_);
      bufferFrames_ = have.samples;
      delivered_ = deliveredBefore_ = 0;
      callbackTime_ = Clock::now();
    }
    SDL_PauseAudioDevice(audioDevice_, 0);
    return true;
  }

  static void AudioCallback(void* user, Uint8* stream, int bytes) {
    auto* self = static_cast<SdlBackend*>(user);
    const size_t frames = static_cast<size_t>(bytes) / 4;
    if (AudioPull pull = self->pull_.load())
      pull(reinterpret_cast<int16_t*>(stream), frames);
    else
      std::memset(stream, 0, static_cast<size_t>(bytes));
    std::lock_guard lock(self->audioLock_);
    self->deliveredBefore_ = self->delivered_;
    self->delivered_ += frames;
    self->callbackTime_ = Clock::now();
  }

  // "No Sound": the player runs at the pace of real time and its output is dropped.
  void StartSilentPump() {
    pumpQuit_.store(false);
    pump_ = std::thread([this] {
      std::vector<int16_t> scratch(4096 * 2);
      const auto start = Clock::now();
      uint64_t pulled = 0;
      while (!pumpQuit_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const uint64_t due = static_cast<uint64_t>(seconds * rate_);
        while (pulled < due) {
          const size_t n = static_cast<size_t>(std::min<uint64_t>(due - pulled, 4096));
          if (AudioPull pull = pull_.load()) pull(scratch.data(), n);
          pulled += n;
          std::lock_guard lock(audioLock_);
          delivered_ = deliveredBefore_ = pulled;
        }
      }
    });
  }

  void StopSilentPump() {
    if (!pump_.joinable()) return;
    pumpQuit_.store(true);
    pump_.join();
  }

  SDL_Window* window_ = nullptr;
  std::vector<uint32_t> scaled_;  // for surfaces of another pixel format
  bool windowDirty_ = true;
  bool blink_ = false;
  bool textMode_ = true;
  double refreshHz_ = 0.0;
  ScreenState state_;
  std::vector<uint32_t> pixels_;

  std::atomic<bool> dirty_{true};
  std::atomic<bool> showEnded_{false};
  std::atomic<bool> quitRequested_{false};
  std::atomic<int> exitCode_{0};
  uint64_t seen_ = 0;  // show thread only

  std::thread showThread_;
  std::thread timerThread_;
  std::mutex timerLock_;
  std::condition_variable timerWake_;
  bool timerQuit_ = false;
  double frameHz_ = 70.0;
  TickHandler frameTick_ = nullptr;
  bool monitorClock_ = false;
  std::atomic<TickHandler> monitorTick_{nullptr};
  Clock::time_point next_;

  std::vector<std::string> devices_;
  SDL_AudioDeviceID audioDevice_ = 0;
  std::atomic<AudioPull> pull_{nullptr};
  int rate_ = 44100;
  std::mutex audioLock_;
  uint64_t delivered_ = 0;
  uint64_t deliveredBefore_ = 0;
  uint64_t bufferFrames_ = 1024;
  Clock::time_point callbackTime_;
  std::thread pump_;
  std::atomic<bool> pumpQuit_{false};
};

}  // namespace

int RunSdl(void (*show)()) {
  SdlBackend backend;
  return backend.Run(show);
}

}  // namespace retrace::platform
