// The headless back end. Time is virtual: each halt of the show is one display frame
// (DotsPerFrame / DotClockHz seconds), and audio is rendered for exactly that span before the
// frame timer's interrupt runs, so a capture is exact and as fast as the machine allows.
#include "platform/headless/headless.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "platform/backend_hooks.hpp"
#include "platform/host/own_file.hpp"
#include "platform/monitor/cp437.hpp"
#include "platform/monitor/display_clock.hpp"
#include "platform/pc.hpp"

namespace retrace::platform {
namespace {

constexpr uint64_t FrameNumerator = DotsPerFrame;  // display frame length in seconds,
constexpr uint64_t FrameDenominator = DotClockHz;  // as a ratio

}  // namespace

std::string TextScreenUtf8(const ScreenState& s) {
  std::string out;
  for (int r = 0; r < TextRows; ++r) {
    std::string line;
    for (int c = 0; c < TextColumns; ++c) {
      const uint8_t ch = s.text[(r * TextColumns + c) * 2];
      line.push_back(static_cast<char>(ch == 0 ? ' ' : ch));
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += Cp437ToUtf8(line);
    out += '\n';
  }
  return out;
}

namespace {

class Headless final : public Backend, public BackendHooks {
 public:
  Headless(const HeadlessOptions& options, HeadlessRecord& record, PresentHook hook)
      : options_(options), record_(record), hook_(std::move(hook)) {}

  void Halt() override {
    FinishPendingFrame();
    SnapshotText();
    FeedTick(nullptr);
    ++tick_;
    record_.ticks = tick_;
    // Keys scheduled for this tick come just before the timer interrupt.
    for (uint64_t t : options_.escTicks) {
      if (t == tick_) RaiseKeyboardInterrupt(0x01);
      if (t + 1 == tick_) RaiseKeyboardInterrupt(0x81);
    }
    if (!holdEsc_ && options_.feeds.stop && options_.feeds.stop()) holdEsc_ = true;
    if ((options_.maxTicks && tick_ >= options_.maxTicks) || holdEsc_) RaiseKeyboardInterrupt(0x01);
    RenderAudioTo(tick_);
    tickOpen_ = static_cast<bool>(options_.feeds.tick);
    RaiseTimerInterrupt(timerTick_);
  }

  void ScreenChanged(bool present) override {
    if (options_.feeds.tick) MirrorDisplay(present);
    if (present) {
      FinishPendingFrame();
      ++frames_;
      record_.frames = frames_;
      if (hook_) hook_(frames_, tick_);
      if (options_.feeds.frame) {
        pending_ = true;
        ReadScreen(pendingState_);
      }
      return;
    }
    // The DAC as it stands until the next halt; a mode change ends the frame.
    if (pending_ && !RefreshFrameDac(pendingState_)) FinishPendingFrame();
  }

  TimeOfDay Time() override {
    if (options_.time) {
      // The clock moves with the virtual time.
      const TimeOfDay& t = *options_.time;
      uint64_t hundredths = ((t.Hours * 60ull + t.Minutes) * 60ull + t.Seconds) * 100ull + t.Hundredths;
      hundredths += tick_ * FrameNumerator * 100 / FrameDenominator;
      hundredths %= 24ull * 3600 * 100;
      return TimeOfDay{static_cast<uint8_t>(hundredths / 360000), static_cast<uint8_t>(hundredths / 6000 % 60),
                       static_cast<uint8_t>(hundredths / 100 % 60), static_cast<uint8_t>(hundredths % 100)};
    }
    return HostTimeOfDay();
  }

  void Bell() override { ++record_.bells; }

  void Problem(std::string_view line) override {
    record_.problems.emplace_back(line);
    if (options_.echoStdout) Backend::Problem(line);
  }

  int OpenProgramFile() override {
    if (!options_.programFile) return BackendHooks::OpenProgramFile();
    return OpenForReading(*options_.programFile);
  }

  void StandardOutput(std::string_view utf8) override {
    record_.standardOutput.append(utf8);
    if (options_.echoStdout) Backend::StandardOutput(utf8);
  }

  std::vector<std::string> AudioDevices() override { return {"Capture"}; }

  bool OpenAudio(int device, int rate, AudioPull pull, std::string&) override {
    pull_ = pull;
    rate_ = rate;
    silent_ = device == AudioDeviceNoSound;
    openTick_ = tick_;
    audioFrames_ = 0;
    if (options_.feeds.audioOpen) options_.feeds.audioOpen(rate);
    buffer_.assign(static_cast<size_t>(rate / 50 + 16) * 2, 0);
    return true;
  }

  void CloseAudio() override {
    pull_ = nullptr;
  }

  uint64_t AudibleFrames() override { return audioFrames_; }

  void StartFrameTimer(double, bool, TickHandler tick) override { timerTick_ = tick; }
  void StopFrameTimer() override { timerTick_ = nullptr; }
  double MonitorRefreshHz() override { return 0.0; }

  bool Coprocessor() override { return options_.coprocessor; }
  size_t ConventionalMemory() override { return options_.conventionalMemory; }

  void Trace(std::string_view event) override {
    if (options_.trace) record_.trace.emplace_back(event);
  }

  uint16_t InjectedFailure(std::string_view operation) override {
    auto it = options_.failures.find(operation);
    return it == options_.failures.end() ? 0 : it->second;
  }

  void AwaitingKey() override {
    if (!setupKeysFed_) {
      setupKeysFed_ = true;
      for (const std::string& key : options_.setupKeys) Press(key);
    }
    SnapshotText();
    if (options_.feeds.keyWait) {
      ReadScreen(scratch_);
      options_.feeds.keyWait(scratch_);
    }
    if (!BiosKeyAvailable()) Press("enter");  // the script has ended: confirm what stands
  }

  void SongGiven(const uint8_t* s3m, size_t size) override {
    if (options_.feeds.song) options_.feeds.song(s3m, size);
  }

  void ProgramEnding(int) override {
    FinishPendingFrame();
    SnapshotText();
    FeedTick(nullptr);
    if (options_.feeds.end) {
      ReadScreen(scratch_);
      options_.feeds.end(scratch_);
    }
  }

 private:
  void Press(const std::string& key) {
    struct Key {
      const char* name;
      uint8_t code;
      bool extended;
    };
    static const Key keys[] = {{"enter", 0x1C, false}, {"esc", 0x01, false}, {"up", 0x48, true},
                               {"down", 0x50, true},   {"left", 0x4B, true}, {"right", 0x4D, true}};
    for (const Key& k : keys) {
      if (key != k.name) continue;
      if (k.extended) RaiseKeyboardInterrupt(0xE0);
      RaiseKeyboardInterrupt(k.code);
      if (k.extended) RaiseKeyboardInterrupt(0xE0);
      RaiseKeyboardInterrupt(static_cast<uint8_t>(k.code | 0x80));
    }
  }

  void FinishPendingFrame() {
    if (!pending_) return;
    pending_ = false;
    options_.feeds.frame(frames_, pendingState_);
  }

  // Keeps a copy of the mode 13h display for the tick feed: the frame buffer as presented,
  // the DAC as it stands. When mode 13h ends, the tick in progress is fed from this copy,
  // since the screen is already cleared by then.
  void MirrorDisplay(bool present) {
    if (present || CurrentVideoMode() == Mode13h) {
      ReadScreen(display_);
      return;
    }
    if (display_.mode == Mode13h) {
      FeedTick(&display_);
      display_.mode = Mode3;
    }
  }

  // Feeds the tick in progress, if any, with `display` or the screen as it is now.
  void FeedTick(const ScreenState* display) {
    if (!tickOpen_) return;
    tickOpen_ = false;
    if (!display) {
      ReadScreen(scratch_);
      display = &scratch_;
    }
    options_.feeds.tick(TickFeed{tick_, *display, tickAudio_.data(), tickAudio_.size() / 2, tickRate_});
    tickAudio_.clear();
  }

  void SnapshotText() {
    if (CurrentVideoMode() != Mode3) return;
    ScreenState s;
    ReadScreen(s);
    if (s.mode != Mode3) return;
    std::string text = TextScreenUtf8(s);
    if (!record_.textScreens.empty() && record_.textScreens.back() == text) return;
    record_.textScreens.push_back(text);
    if (options_.feeds.textScreen) options_.feeds.textScreen(record_.textScreens.size(), text);
  }

  void RenderAudioTo(uint64_t tick) {
    tickRate_ = pull_ ? rate_ : 0;
    if (!pull_) return;
    // Frames due since the device opened, exactly: the remainder carries from tick to tick.
    const uint64_t due = (tick - openTick_) * FrameNumerator * static_cast<uint64_t>(rate_) / FrameDenominator;
    size_t left = static_cast<size_t>(due - audioFrames_);
    while (left > 0) {
      const size_t n = std::min(left, buffer_.size() / 2);
      pull_(buffer_.data(), n);
      if (silent_) std::memset(buffer_.data(), 0, n * 4);
      if (options_.feeds.audio) options_.feeds.audio(buffer_.data(), n);
      if (options_.feeds.tick)
        tickAudio_.insert(tickAudio_.end(), buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(n * 2));
      audioFrames_ += n;
      left -= n;
    }
    record_.audioFrames = audioFrames_;
  }

  const HeadlessOptions& options_;
  HeadlessRecord& record_;
  PresentHook hook_;
  uint64_t tick_ = 0;
  uint64_t frames_ = 0;
  bool pending_ = false;
  ScreenState pendingState_;
  bool setupKeysFed_ = false;
  TickHandler timerTick_ = nullptr;
  AudioPull pull_ = nullptr;
  bool silent_ = false;
  int rate_ = 44100;
  uint64_t openTick_ = 0;
  uint64_t audioFrames_ = 0;
  std::vector<int16_t> buffer_;
  // Feeds.
  bool holdEsc_ = false;
  bool tickOpen_ = false;  // a tick has begun and is not fed yet
  std::vector<int16_t> tickAudio_;
  int tickRate_ = 0;
  ScreenState display_;
  ScreenState scratch_;
};

}  // namespace

int RunHeadless(const HeadlessOptions& options, void (*show)(), HeadlessRecord* record, PresentHook onPresent) {
  HeadlessRecord local;
  HeadlessRecord& out = record ? *record : local;
  out = HeadlessRecord{};
  auto backend = std::make_unique<Headless>(options, out, std::move(onPresent));
  SetBackend(backend.get());
  SetBackendHooks(backend.get());
  PowerOn();
  int code = 0;
  try {
    code = RunProgram(show);
  } catch (...) {
    SetBackendHooks(nullptr);
    SetBackend(nullptr);
    throw;
  }
  SetBackendHooks(nullptr);
  SetBackend(nullptr);
  return code;
}

}  // namespace retrace::platform
