// The browser back end. No threads: the show runs on the page's main thread, and its halt does
// what the SDL back end's threads do (queued keys, the timer interrupt when due, audio) and then
// yields to the browser until the next tick. The page's script (platform/web/page/page.js)
// holds the canvas, the key queue, the AudioWorklet and the clock; this file drives them.
//
// Capture mode (?capture in the URL): time moves only while the show halts, one display frame
// per halt, with the audio rendered in lockstep, as in the headless back end; every presented
// frame's 64,000 frame-buffer bytes and 768 DAC bytes are hashed (SHA-256), as is the audio.
#include "platform/web/web_backend.hpp"

#include <emscripten.h>
#include <emscripten/em_js.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "platform/backend.hpp"
#include "platform/keyboard/keymap.hpp"
#include "platform/machine.hpp"
#include "platform/monitor/display.hpp"
#include "platform/monitor/display_clock.hpp"
#include "platform/monitor/scaler.hpp"
#include "platform/pc.hpp"
#include "platform/virtual_clock.hpp"
#include "platform/web/page_names.hpp"
#include "platform/web/sha256.hpp"

// ---- The page (Module.retrace in page.js) -------------------------------------------------------

// Milliseconds of the show's clock: the page's high-resolution clock, standing still while the
// page is hidden.
EM_JS(double, web_clock, (), { return Module.retrace.clock(); });
// Yields to the browser for up to `ms` milliseconds; a key or a visibility change ends it early.
EM_ASYNC_JS(void, web_wait, (double ms), { await Module.retrace.wait(ms); });
EM_JS(int, web_hidden, (), { return Module.retrace.hidden() ? 1 : 0; });
EM_JS(int, web_peek_input, (), { return Module.retrace.peekInput(); });
EM_JS(int, web_take_input, (), { return Module.retrace.takeInput(); });
EM_JS(void, web_phase, (int phase), { Module.retrace.phase(phase); });
EM_JS(int, web_canvas_width, (), { return Module.retrace.canvasWidth(); });
EM_JS(int, web_canvas_height, (), { return Module.retrace.canvasHeight(); });
EM_JS(int, web_take_resized, (), { return Module.retrace.takeResized() ? 1 : 0; });
EM_JS(void, web_present,
      (const void* screen, const uint8_t* palette, int w, int h, int x, int y, int width, int height, int factor),
      { Module.retrace.present(screen, palette, w, h, x, y, width, height, factor); });
EM_JS(void, web_console, (const char* text, int length), { Module.retrace.consoleWrite(text, length); });
EM_JS(double, web_refresh_hz, (), { return Module.retrace.refreshHz(); });
EM_JS(void, web_count_tick, (), { Module.retrace.countTick(); });
EM_JS(void, web_song, (int position, int row), { Module.retrace.song(position, row); });
EM_JS(void, web_want_frames, (int on), { Module.retrace.wantFrames(on); });
EM_JS(void, web_warn, (const char* text), { console.warn(UTF8ToString(text)); });

EM_JS(int, web_audio_available, (), { return Module.retrace.audio.available() ? 1 : 0; });
EM_JS(void, web_audio_open, (int rate), { Module.retrace.audio.open(rate); });
EM_JS(int, web_audio_state, (), { return Module.retrace.audio.state(); });
EM_JS(double, web_audio_queued, (), { return Module.retrace.audio.queued(); });
EM_JS(void, web_audio_push, (const int16_t* stereo, int frames), { Module.retrace.audio.push(stereo, frames); });
EM_JS(double, web_audio_heard, (), { return Module.retrace.audio.heard(); });
EM_JS(double, web_audio_underruns, (), { return Module.retrace.audio.underruns(); });
EM_JS(double, web_picture_delay, (), { return Module.retrace.pictureDelay(); });
EM_JS(void, web_sync, (double ms, double drawMs), { Module.retrace.sync(ms, drawMs); });
EM_JS(void, web_audio_close, (), { Module.retrace.audio.close(); });
EM_JS(int, web_audio_playing, (), { return Module.retrace.audio.playing() ? 1 : 0; });
EM_JS(int, web_audio_settled, (), { return Module.retrace.audio.settled() ? 1 : 0; });
EM_JS(void, web_notice, (const char* text), { Module.retrace.notice(UTF8ToString(text)); });

EM_JS(int, web_capture_on, (), { return Module.retrace.captureOn() ? 1 : 0; });
EM_JS(int, web_capture_time, (), { return Module.retrace.captureTime(); });
EM_JS(int, web_capture_key_count, (), { return Module.retrace.captureKeyCount(); });
EM_JS(double, web_capture_key, (int i), { return Module.retrace.captureKey(i); });
EM_JS(void, web_capture_frame, (double frame, double tick, const uint8_t* hash),
      { Module.retrace.captureFrame(frame, tick, hash); });
EM_JS(void, web_capture_tick, (double tick), { Module.retrace.captureTick(tick); });
EM_JS(void, web_capture_end, (int code, const uint8_t* audioHash, double audioFrames),
      { Module.retrace.captureEnd(code, audioHash, audioFrames); });

namespace retrace::platform {
namespace {

constexpr double FrameMs = 1000.0 * static_cast<double>(DotsPerFrame) / static_cast<double>(DotClockHz);
constexpr double BiosTickMs = 1000.0 / BiosTickHz;
// The most the display clock is moved at one tick to follow the sound.
constexpr double MaxClockStepMs = 0.5;
// The most the first tick after the sound is heard waits for it.
constexpr double MaxStartHoldMs = 1000.0;
// The longest the show runs on the page's main thread without giving the browser a turn.
constexpr double MaxTurnlessMs = 20.0;
// How far ahead of the speaker the song is sent: at first, at most, and what is made up at
// once when less is left (more than that comes two blocks a halt, so that no halt renders long).
// WebKit's output, starved on a busy machine, catches up in bursts of half a second.
constexpr double AudioLeadMs = 500.0;
constexpr double MaxAudioLeadMs = 1000.0;
constexpr double AudioFloorMs = 150.0;
constexpr int BlocksPerHalt = 2;
// How long the browser's sound output may take to start playing.
constexpr double AudioStartLimitMs = 4000.0;

// The capture mode's start: the time of day it was given (hundredths of a second), if any, and
// its scripted Esc presses.
VirtualClock CaptureClock() {
  std::optional<TimeOfDay> start;
  if (const int hundredths = web_capture_time(); hundredths >= 0) start = TimeOfDayAt(static_cast<uint64_t>(hundredths));
  std::vector<uint64_t> escTicks;
  for (int i = 0; i < web_capture_key_count(); ++i) escTicks.push_back(static_cast<uint64_t>(web_capture_key(i)));
  return VirtualClock(start, std::move(escTicks));
}

class Web final : public Backend {
 public:
  Web() : capture_(web_capture_on() != 0), clock_(capture_ ? CaptureClock() : VirtualClock({}, {})) {}

  // ---- Backend ----

  void Halt() override {
    if (capture_) {
      CaptureHalt();
      return;
    }
    // The show has finished what it does for this tick: the screen as it stands now is the frame.
    PresentIfChanged();
    const uint64_t seen = InterruptCount();
    for (;;) {
      DeliverKeys();
      const bool hidden = web_hidden() != 0;
      const double now = web_clock();
      if (!hidden) {
        RaiseDueTick(now);
        PumpAudio(now);
      }
      if (InterruptCount() != seen) {
        // A show that is behind (each tick's work longer than a tick, on a slow or busy machine)
        // finds its next tick due at every halt: it still gives the browser a turn now and then,
        // so that keys, the worklet's reports and the page's other work are not held up.
        if (web_clock() - lastTurn_ > MaxTurnlessMs) Yield(0.0);
        return;
      }
      // Until the next tick; the page wakes the show early for a key or a visibility change.
      double wait = 250.0;
      if (!hidden && !monitorTick_) wait = std::min(wait, std::max(0.0, next_ - now));
      Yield(wait);
    }
  }

  void ScreenChanged(bool present) override {
    dirty_ = true;
    if (capture_) CaptureScreenChanged(present);
  }

  // Without a capture's time of day, the clock gives the host's.
  TimeOfDay Time() override { return clock_.Time(); }

  void StandardOutput(std::string_view utf8) override {
    if (!utf8.empty()) web_console(utf8.data(), static_cast<int>(utf8.size()));
  }

  std::vector<std::string> AudioDevices() override {
    // A capture lists what the headless back end lists, so that both runs see the same setup.
    if (capture_) return {"Capture"};
    if (web_audio_available()) return {"Browser output"};
    return {};
  }

  bool OpenAudio(int device, int rate, AudioPull pull, std::string&) override {
    CloseAudio();
    pull_ = pull;
    rate_ = rate;
    pulled_ = 0;
    // Without a worklet the pulls go in 1/50 s; the worklet is sent blocks of 50 ms.
    chunk_ = static_cast<size_t>(rate / 50 + 16);
    block_ = static_cast<size_t>(rate / 20);
    buffer_.assign(std::max(chunk_, block_) * 2, 0);
    web_phase(PagePhaseShow);
    if (capture_) {
      clock_.OpenAudio(rate, pull, device == AudioDeviceNoSound);
      return true;
    }
    if (device != AudioDeviceNoSound && web_audio_available()) {
      web_audio_open(rate);
      // The worklet's module loads asynchronously, then the output starts: together a few
      // milliseconds, at most a few seconds. An output that has not started by then (no sound
      // device, an engine that holds it back) is given up, and the show goes on without sound.
      // The limit counts the show's clock, which stands while the page is hidden.
      const double start = web_clock();
      while (web_audio_state() != AudioFailed && web_audio_playing() == 0 && web_clock() - start < AudioStartLimitMs) web_wait(20);
      if (web_audio_playing() != 0) {
        worklet_ = true;
        return true;
      }
      web_warn("retrace: the browser's sound output did not start; going on without sound");
      web_notice("No sound: the browser's sound output did not start, so the show runs silently.");
      web_audio_close();
    }
    // "No Sound": the player runs at the pace of real time and its output is dropped.
    worklet_ = false;
    silentStart_ = web_clock();
    return true;
  }

  void CloseAudio() override {
    if (worklet_) web_audio_close();
    worklet_ = false;
    pull_ = nullptr;
    leadMs_ = AudioLeadMs;
    underrunsSeen_ = 0.0;
    clock_.CloseAudio();
  }

  // The worklet's frames at the speaker (the output's delay taken off); without one, what was
  // pulled (a capture's pictures are seen at the tick they are presented).
  uint64_t FramesHeard() override {
    if (capture_) return clock_.AudioFrames();
    if (!worklet_) return pulled_;
    infoAt_ = web_clock();
    return static_cast<uint64_t>(std::max(0.0, web_audio_heard()));
  }

  // From the show's look at the song to its picture on the screen: its drawing until the present
  // (measured), then the page's way to the screen.
  double PictureDelay() override {
    if (capture_ || !worklet_) return 0.0;
    return (infoToPresentMs_ + web_picture_delay()) / 1000.0;
  }

  void StartFrameTimer(double hz, bool monitorRefresh, TickHandler tick) override {
    web_phase(PagePhaseShow);
    frameMs_ = hz > 1.0 ? 1000.0 / hz : FrameMs;
    frameTick_ = monitorRefresh ? nullptr : tick;
    monitorTick_ = monitorRefresh ? tick : nullptr;
    refreshes_ = 0;
    next_ = web_clock() + frameMs_;
    timerTick_ = tick;
    anchorTick_ = ticks_;
    anchorFrames_ = pulled_;
    followed_ = false;
  }

  void StopFrameTimer() override {
    frameTick_ = monitorTick_ = timerTick_ = nullptr;
    next_ = web_clock() + BiosTickMs;
  }

  double MonitorRefreshHz() override { return capture_ ? 0.0 : web_refresh_hz(); }

  void AwaitingKey() override {
    dirty_ = true;
    if (!capture_) {
      web_phase(PagePhaseSetup);
      return;
    }
    // As the headless back end does by default: Enter confirms the setup as it stands.
    if (!BiosKeyAvailable()) {
      RaiseKeyboardInterrupt(ScanEnter);
      RaiseKeyboardInterrupt(ScanMakeOrBreak(ScanEnter, false));
    }
  }

  void ProgramEnding(int) override {
    if (capture_) FinishPendingFrame();
    dirty_ = true;
  }

  // ---- the page's side ----

  void Ended(int code) {
    web_phase(PagePhaseEnded);
    ended_ = true;
    dirty_ = true;
    wantFrames_ = true;
    web_want_frames(1);
    if (capture_) web_capture_end(code, audioHash_.Finish().data(), static_cast<double>(clock_.AudioFrames()));
  }

  // At each animation frame, while the page runs them (the text mode, "monitor refresh", the end):
  // "monitor refresh" ticks, the cursor blinks, and the screen is drawn when it changed.
  // Returns nonzero when a halted show should look again.
  int AnimationFrame() {
    ++refreshes_;
    const bool blink = static_cast<int>(emscripten_get_now() / 267.0) % 2 == 0;
    const bool blinked = blink != blink_ && textMode_ && state_.cursorVisible;
    blink_ = blink;
    if (blinked) dirty_ = true;
    PresentIfChanged();
    return monitorTick_ != nullptr && !ended_;
  }

 private:
  // The keys queued since the last halt, in order. A key released before any timer tick saw
  // it down (a quick tap, whose press and release arrive together) waits for the next tick, so
  // the show sees it down at least once, as it would a real key held for a moment.
  void DeliverKeys() {
    for (int item = web_peek_input(); item >= 0; item = web_peek_input()) {
      const int usage = (item >> 1) & 0xFF;
      const bool down = (item & 1) != 0;
      if (!down && held_[usage] && madeAt_[usage] == ticks_) break;
      web_take_input();
      held_[usage] = down;
      if (down) madeAt_[usage] = ticks_;
      RaiseHostKey(usage, down);
    }
  }

  // The BIOS tick until the frame timer runs, then the display clock or the host's refresh.
  void RaiseDueTick(double now) {
    if (monitorTick_) {
      if (refreshes_ > 0) {
        refreshes_ = 0;
        web_count_tick();
        uint16_t position = 0, row = 0;
        if (SongRowHeard(position, row)) web_song(position, row);
        ++ticks_;
        RaiseTimerInterrupt(monitorTick_);
      }
      return;
    }
    if (now < next_) return;
    next_ += frameTick_ ? frameMs_ : BiosTickMs;
    if (next_ < now - 200.0) next_ = now;  // after a stall, do not race to catch up
    if (frameTick_) {
      FollowSound();
      web_count_tick();
      uint16_t position = 0, row = 0;
      if (SongRowHeard(position, row)) web_song(position, row);
    }
    ++ticks_;
    RaiseTimerInterrupt(frameTick_);
  }

  // Frames of the output heard by the time the picture drawn now is on the screen (0 before
  // any is heard).
  double HeardOnScreen() {
    const double heard = web_audio_heard();
    if (heard <= 0.0) return 0.0;
    return heard + PictureDelay() * rate_;
  }

  // With sound, the display clock follows what is heard: tick n since the frame timer started
  // belongs on the screen when the output has played n frame times of the song. The ticks that
  // ran before the first sound was heard with the output's delay known (a slow output start, the
  // delay itself) are taken back at once, by holding the next tick; after that the next tick is
  // moved by a twentieth of the difference, at most half a millisecond, so that the pace never
  // jumps.
  void FollowSound() {
    if (!worklet_) return;
    if (!followed_ && web_audio_settled() == 0) return;
    const double heard = HeardOnScreen();
    if (heard <= 0.0) return;
    const double shown = static_cast<double>(ticks_ + 1 - anchorTick_) * frameMs_;
    const double played = (heard - static_cast<double>(anchorFrames_)) * 1000.0 / rate_;
    syncMs_ = shown - played;
    if (!followed_) {
      followed_ = true;
      next_ += std::clamp(syncMs_, 0.0, MaxStartHoldMs);
    } else {
      next_ += std::clamp(syncMs_ / 20.0, -MaxClockStepMs, MaxClockStepMs);
    }
    web_sync(syncMs_, infoToPresentMs_);
  }

  void PumpAudio(double now) {
    if (!pull_) return;
    if (worklet_) {
      // Half a second ahead of the speaker; an output that ran dry all the same is kept further
      // ahead, up to a second.
      const double underruns = web_audio_underruns();
      if (underruns > underrunsSeen_) {
        underrunsSeen_ = underruns;
        leadMs_ = std::min(MaxAudioLeadMs, leadMs_ + 100.0);
      }
      const double target = rate_ * leadMs_ / 1000.0;
      const double floor = rate_ * AudioFloorMs / 1000.0;
      double queued = web_audio_queued();
      for (int blocks = 0; queued < floor || (queued < target && blocks < BlocksPerHalt); ++blocks) {
        const size_t n = block_;
        pull_(buffer_.data(), n);
        web_audio_push(buffer_.data(), static_cast<int>(n));
        pulled_ += n;
        queued += static_cast<double>(n);
      }
      return;
    }
    uint64_t due = static_cast<uint64_t>(std::max(0.0, now - silentStart_) * rate_ / 1000.0);
    // After a stall (the page busy, a slow start) the song does not race to catch up, as the
    // display clock does not: it goes on from where it was, as a starved sound output would.
    if (due > pulled_ + static_cast<uint64_t>(rate_ / 5)) {
      silentStart_ = now - static_cast<double>(pulled_) * 1000.0 / rate_;
      due = pulled_;
    }
    while (pulled_ < due) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(due - pulled_, chunk_));
      pull_(buffer_.data(), n);
      pulled_ += n;
    }
  }

  // Mode 13h goes to the page as palette indices with the DAC's colours (the page's GPU looks
  // them up); the text mode as the monitor's pixels.
  void PresentIfChanged() {
    // The time from the show's look at the song to the present of what it drew, smoothed: a
    // slow machine draws for longer.
    if (infoAt_ > 0.0) {
      const double sample = std::clamp(web_clock() - infoAt_, 0.0, 100.0);
      infoToPresentMs_ = infoToPresentMs_ * 0.9 + sample * 0.1;
      infoAt_ = 0.0;
    }
    if (web_take_resized()) dirty_ = true;
    if (!dirty_) return;
    dirty_ = false;
    Present();
  }

  void Present() {
    ReadScreen(state_);
    textMode_ = state_.mode != Mode13h;
    // Animation frames are needed for the cursor's blink, the host's refresh and after the end;
    // in mode 13h with the display clock the halts present, and the page's main thread stays idle
    // between them.
    const bool frames = textMode_ || monitorTick_ != nullptr || ended_ || capture_;
    if (frames != wantFrames_) web_want_frames(frames ? 1 : 0);
    wantFrames_ = frames;
    const int cw = web_canvas_width(), ch = web_canvas_height();
    if (cw <= 0 || ch <= 0) return;
    if (!textMode_) {
      for (int e = 0; e < 256; ++e) {
        for (int k = 0; k < 3; ++k) palette_[4 * e + k] = DacToRgb(state_.dac[3 * e + k]);
        palette_[4 * e + 3] = 255;
      }
      const PictureLayout layout = LayoutPicture(cw, ch, 200);
      web_present(state_.frame, palette_, 320, 200, layout.x, layout.y, layout.width, layout.height, layout.factor);
      return;
    }
    int w = 0, h = 0;
    RenderScreen(state_, blink_, pixels_, w, h);
    const PictureLayout layout = LayoutPicture(cw, ch, h);
    web_present(pixels_.data(), nullptr, w, h, layout.x, layout.y, layout.width, layout.height, layout.factor);
  }

  void Yield(double ms) {
    web_wait(ms);
    lastTurn_ = web_clock();
  }

  // ---- capture mode: the headless back end's virtual clock ----

  void CaptureHalt() {
    FinishPendingFrame();
    // Keys scheduled for this tick come just before the timer interrupt.
    clock_.Advance();
    web_capture_tick(static_cast<double>(clock_.Tick()));
    // 16-bit little-endian stereo, as a WAV holds it.
    clock_.RenderAudio([this](const int16_t* stereo, size_t n) { audioHash_.Update(stereo, n * 4); });
    RaiseTimerInterrupt(timerTick_);
    // The page stays responsive: a turn of its event loop every 50 ms.
    const double now = emscripten_get_now();
    if (now - lastYield_ > 50.0) {
      web_wait(0);
      lastYield_ = emscripten_get_now();
    }
  }

  void CaptureScreenChanged(bool present) {
    if (present) {
      FinishPendingFrame();
      heldFrame_.Hold(++frames_, clock_.Tick());
      return;
    }
    if (!heldFrame_.Refresh()) FinishPendingFrame();
  }

  // The frame's bytes as a raw capture stores them: the frame buffer, then the DAC.
  void FinishPendingFrame() {
    if (!heldFrame_.Release()) return;
    Sha256 hash;
    hash.Update(heldFrame_.screen.frame, ScreenBytes);
    hash.Update(heldFrame_.screen.dac, 768);
    web_capture_frame(static_cast<double>(heldFrame_.number), static_cast<double>(heldFrame_.tick), hash.Finish().data());
  }

  const bool capture_;
  bool ended_ = false;

  // Clock and timer (milliseconds of the show's clock).
  double next_ = 0.0;
  double frameMs_ = FrameMs;
  TickHandler frameTick_ = nullptr;
  TickHandler monitorTick_ = nullptr;
  TickHandler timerTick_ = nullptr;
  uint64_t refreshes_ = 0;
  uint64_t ticks_ = 0;  // timer interrupts raised
  double lastTurn_ = 0.0;  // when the browser last had a turn (show clock, ms)

  // Keys: which are down, and the tick count when each went down.
  bool held_[256] = {};
  uint64_t madeAt_[256] = {};

  // Presenter.
  bool dirty_ = true;
  bool blink_ = false;
  bool textMode_ = true;
  bool wantFrames_ = true;
  ScreenState state_;
  std::vector<uint32_t> pixels_;
  uint8_t palette_[1024] = {};  // RGBA

  // Audio.
  AudioPull pull_ = nullptr;
  int rate_ = 44100;
  bool worklet_ = false;
  double silentStart_ = 0.0;
  double leadMs_ = AudioLeadMs;   // how far the song is sent ahead of the speaker
  double underrunsSeen_ = 0.0;
  double infoAt_ = 0.0;           // when the show last asked what is heard (show clock, ms)
  uint64_t anchorTick_ = 0;       // ticks_ when the frame timer started
  uint64_t anchorFrames_ = 0;     // frames pulled by then
  double syncMs_ = 0.0;           // the display clock ahead of the sound
  bool followed_ = false;         // the first sound heard has set the clock
  double infoToPresentMs_ = 0.0;  // from then to the present
  uint64_t pulled_ = 0;
  size_t chunk_ = 0;  // frames
  size_t block_ = 0;
  std::vector<int16_t> buffer_;

  // Capture.
  VirtualClock clock_;
  uint64_t frames_ = 0;
  HeldFrame heldFrame_;
  Sha256 audioHash_;
  double lastYield_ = 0.0;
};

Web* web = nullptr;

}  // namespace

int RunWeb(void (*show)()) {
  static Web backend;
  web = &backend;
  SetBackend(&backend);
  PowerOn();
  const int code = RunProgram(show);
  backend.Ended(code);
  return code;
}

}  // namespace retrace::platform

extern "C" EMSCRIPTEN_KEEPALIVE int retrace_animation_frame() {
  return retrace::platform::web ? retrace::platform::web->AnimationFrame() : 0;
}
