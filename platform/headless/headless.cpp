// The headless back end. Time is virtual: each halt of the show is one display frame
// (DotsPerFrame / DotClockHz seconds), and audio is rendered for exactly that span before the
// frame timer's interrupt runs, so a capture is exact and as fast as the machine allows.
#include "platform/headless/headless.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "platform/host/own_file.hpp"
#include "platform/monitor/cp437.hpp"
#include "platform/pc.hpp"
#include "platform/virtual_clock.hpp"

namespace retrace::platform {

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

class Headless final : public Backend, public Observer {
 public:
  Headless(const HeadlessOptions& options, HeadlessRecord& record, PresentHook hook)
      : options_(options), record_(record), hook_(std::move(hook)), clock_(options.time, options.escTicks) {}

  // ---- Backend ----

  void Halt() override {
    FinishPendingFrame();
    SnapshotText();
    FeedTick(nullptr);
    // Keys scheduled for this tick come just before the timer interrupt.
    clock_.Advance();
    const uint64_t tick = clock_.Tick();
    record_.ticks = tick;
    if (!holdEsc_ && options_.feeds.stop && options_.feeds.stop()) holdEsc_ = true;
    if ((options_.maxTicks && tick >= options_.maxTicks) || holdEsc_) RaiseKeyboardInterrupt(ScanEsc);
    RenderAudio();
    tickOpen_ = static_cast<bool>(options_.feeds.tick);
    RaiseTimerInterrupt(timerTick_);
  }

  void ScreenChanged(bool present) override {
    if (options_.feeds.tick) MirrorDisplay(present);
    if (present) {
      FinishPendingFrame();
      ++frames_;
      record_.frames = frames_;
      if (hook_) hook_(frames_, clock_.Tick());
      if (options_.feeds.frame) held_.Hold(frames_, clock_.Tick());
      return;
    }
    if (!held_.Refresh()) FinishPendingFrame();
  }

  TimeOfDay Time() override { return clock_.Time(); }

  void Bell() override { ++record_.bells; }

  void Problem(std::string_view line) override {
    record_.problems.emplace_back(line);
    if (options_.echoStdout) Backend::Problem(line);
  }

  void StandardOutput(std::string_view utf8) override {
    record_.standardOutput.append(utf8);
    if (options_.echoStdout) Backend::StandardOutput(utf8);
  }

  std::vector<std::string> AudioDevices() override { return {"Capture"}; }

  bool OpenAudio(int device, int rate, AudioPull pull, std::string&) override {
    clock_.OpenAudio(rate, pull, device == AudioDeviceNoSound);
    if (options_.feeds.audioOpen) options_.feeds.audioOpen(rate);
    return true;
  }

  void CloseAudio() override { clock_.CloseAudio(); }

  // The audio is heard as it is rendered, and each picture at the tick it is presented.
  uint64_t FramesHeard() override { return clock_.AudioFrames(); }

  void StartFrameTimer(double, bool, TickHandler tick) override { timerTick_ = tick; }
  void StopFrameTimer() override { timerTick_ = nullptr; }

  // ---- Observer ----

  int OpenProgramFile() override {
    if (!options_.programFile) return Observer::OpenProgramFile();
    return OpenForReading(*options_.programFile);
  }

  void SongGiven(const uint8_t* s3m, size_t size) override {
    if (options_.feeds.song) options_.feeds.song(s3m, size);
  }

  bool Coprocessor() override { return options_.coprocessor; }
  size_t ConventionalMemory() override { return options_.conventionalMemory; }

  void Trace(std::string_view event) override {
    if (options_.trace) record_.trace.emplace_back(event);
  }

  uint16_t InjectedFailure(std::string_view operation) override {
    auto it = options_.failures.find(operation);
    return it == options_.failures.end() ? 0 : it->second;
  }

  // ---- Backend: the program's waits and its end ----

  void AwaitingKey() override {
    // One scripted key per read, so that no script is too long for the BIOS's 16-key queue.
    if (!BiosKeyAvailable() && setupKeysFed_ < options_.setupKeys.size()) Press(options_.setupKeys[setupKeysFed_++]);
    SnapshotText();
    if (options_.feeds.keyWait) {
      ReadScreen(scratch_);
      options_.feeds.keyWait(scratch_);
    }
    if (!BiosKeyAvailable()) Press("enter");  // the script has ended: confirm what stands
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
    static const Key keys[] = {{"enter", ScanEnter, false}, {"esc", ScanEsc, false},   {"up", ScanUp, true},
                               {"down", ScanDown, true},    {"left", ScanLeft, true}, {"right", ScanRight, true}};
    for (const Key& k : keys) {
      if (key != k.name) continue;
      for (const bool down : {true, false}) {
        if (k.extended) RaiseKeyboardInterrupt(ScanExtended);
        RaiseKeyboardInterrupt(ScanMakeOrBreak(k.code, down));
      }
    }
  }

  void FinishPendingFrame() {
    if (held_.Release()) options_.feeds.frame(held_.number, held_.screen);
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
    options_.feeds.tick(TickFeed{clock_.Tick(), *display, tickAudio_.data(), tickAudio_.size() / 2, tickRate_});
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

  void RenderAudio() {
    tickRate_ = clock_.AudioOpen() ? clock_.Rate() : 0;
    if (!clock_.AudioOpen()) return;
    clock_.RenderAudio([this](const int16_t* stereo, size_t n) {
      if (options_.feeds.audio) options_.feeds.audio(stereo, n);
      if (options_.feeds.tick) tickAudio_.insert(tickAudio_.end(), stereo, stereo + n * 2);
    });
    record_.audioFrames = clock_.AudioFrames();
  }

  const HeadlessOptions& options_;
  HeadlessRecord& record_;
  PresentHook hook_;
  VirtualClock clock_;
  uint64_t frames_ = 0;
  HeldFrame held_;
  size_t setupKeysFed_ = 0;  // scripted setup keys pressed so far
  TickHandler timerTick_ = nullptr;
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
  SetObserver(backend.get());
  PowerOn();
  int code = 0;
  try {
    code = RunProgram(show);
  } catch (...) {
    SetObserver(nullptr);
    SetBackend(nullptr);
    throw;
  }
  SetObserver(nullptr);
  SetBackend(nullptr);
  return code;
}

}  // namespace retrace::platform
