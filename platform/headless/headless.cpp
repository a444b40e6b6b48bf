// The headless back end. Time is virtual: each halt of the show is one display frame
// (359,200 / 25,175,000 s), and audio is rendered for exactly that span before the frame
// timer's interrupt runs, so a capture is exact and as fast as the machine allows.
#include "platform/headless/headless.hpp"

#include <png.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>

#include "platform/backend.hpp"
#include "platform/display.hpp"
#include "platform/pc.hpp"
#include "platform/scaler.hpp"

namespace retrace::platform {
namespace {

constexpr uint64_t FrameNumerator = 359200;     // display frame length, in
constexpr uint64_t FrameDenominator = 25175000;  // seconds, as a ratio

std::string Numbered(const std::string& dir, uint64_t n, const char* extension) {
  char name[32];
  std::snprintf(name, sizeof name, "/%06llu.%s", static_cast<unsigned long long>(n), extension);
  return dir + name;
}

void WriteFileOrThrow(const std::string& path, const void* data, size_t size) {
  const std::string temporary = path + ".part";
  FILE* f = std::fopen(temporary.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  const bool ok = std::fwrite(data, 1, size, f) == size;
  if (std::fclose(f) != 0 || !ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  }
}

class WavWriter {
 public:
  void Open(const std::string& path, int rate) {
    path_ = path;
    temporary_ = path + ".part";
    file_ = std::fopen(temporary_.c_str(), "wb");
    if (!file_) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    rate_ = rate;
    uint8_t header[44] = {};
    if (std::fwrite(header, 1, 44, file_) != 44) throw std::runtime_error("cannot write " + path);
  }
  bool IsOpen() const { return file_ != nullptr; }
  void Write(const int16_t* stereo, size_t frames) {
    if (!file_) return;
    // Little-endian on the hosts we build for.
    if (std::fwrite(stereo, 4, frames, file_) != frames) throw std::runtime_error("cannot write " + path_);
    frames_ += frames;
  }
  void Close() {
    if (!file_) return;
    const uint32_t data = static_cast<uint32_t>(frames_ * 4);
    uint8_t h[44];
    auto put32 = [&](int at, uint32_t v) {
      for (int i = 0; i < 4; ++i) h[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    auto put16 = [&](int at, uint16_t v) {
      h[at] = static_cast<uint8_t>(v);
      h[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    std::memcpy(h, "RIFF", 4);
    put32(4, 36 + data);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1);
    put16(22, 2);
    put32(24, static_cast<uint32_t>(rate_));
    put32(28, static_cast<uint32_t>(rate_) * 4);
    put16(32, 4);
    put16(34, 16);
    std::memcpy(h + 36, "data", 4);
    put32(40, data);
    const bool ok = std::fseek(file_, 0, SEEK_SET) == 0 && std::fwrite(h, 1, 44, file_) == 44;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!ok || !closed || std::rename(temporary_.c_str(), path_.c_str()) != 0) {
      std::remove(temporary_.c_str());
      throw std::runtime_error("cannot write " + path_);
    }
  }
  void Abandon() {
    if (!file_) return;
    std::fclose(file_);
    file_ = nullptr;
    std::remove(temporary_.c_str());
  }

 private:
  FILE* file_ = nullptr;
  std::string path_, temporary_;
  int rate_ = 44100;
  uint64_t frames_ = 0;
};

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

class Headless final : public Backend {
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
      if (Selected(frames_) && (!options_.rawDir.empty() || !options_.pngDir.empty())) {
        pending_ = true;
        ReadScreen(pendingState_);
      }
      return;
    }
    if (pending_) {
      // The DAC as it stands until the next halt; a mode change ends the frame.
      uint8_t dac[768];
      if (ReadDac(dac) == Mode13h)
        std::memcpy(pendingState_.dac, dac, 768);
      else
        FinishPendingFrame();
    }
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

  void StandardOutput(std::string_view utf8) override {
    record_.standardOutput.append(utf8);
    if (options_.echoStdout) Backend::StandardOutput(utf8);
  }

  std::vector<std::string> AudioDevices() override { return {"Capture"}; }

  bool OpenAudio(int device, int rate, AudioPull pull, std::string&) override {
    pull_ = pull;
    rate_ = rate;
    silent_ = device == -2;
    openTick_ = tick_;
    audioFrames_ = 0;
    if (!options_.wavFile.empty() && !wav_.IsOpen()) wav_.Open(options_.wavFile, rate);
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

  void ProgramEnding(int) override {
    FinishPendingFrame();
    SnapshotText();
    FeedTick(nullptr);
    if (options_.feeds.end) {
      ReadScreen(scratch_);
      options_.feeds.end(scratch_);
    }
  }

  void Finish(bool ok) {
    if (ok)
      wav_.Close();
    else
      wav_.Abandon();
  }

 private:
  bool Selected(uint64_t frame) const {
    if (options_.select.empty()) return true;
    for (const FrameRange& r : options_.select)
      if (frame >= r.first && frame <= r.last) return true;
    return false;
  }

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
    const uint64_t k = frames_;
    if (!options_.rawDir.empty()) {
      std::vector<uint8_t> bytes(ScreenBytes + 768);
      std::memcpy(bytes.data(), pendingState_.frame, ScreenBytes);
      std::memcpy(bytes.data() + ScreenBytes, pendingState_.dac, 768);
      WriteFileOrThrow(Numbered(options_.rawDir, k, "raw"), bytes.data(), bytes.size());
    }
    if (!options_.pngDir.empty()) {
      std::string error;
      if (options_.pngWidth > 0 && options_.pngHeight > 0) {
        // What the display shows, fitted to the chosen size as the window fits it.
        std::vector<uint32_t> pixels;
        int w = 0, h = 0;
        RenderScreen(pendingState_, false, pixels, w, h);
        std::vector<uint8_t> rgb(static_cast<size_t>(options_.pngWidth) * static_cast<size_t>(options_.pngHeight) * 3);
        ScalePicture(pixels.data(), w, h, LayoutPicture(options_.pngWidth, options_.pngHeight, h), rgb.data(),
                     options_.pngWidth, options_.pngHeight);
        if (!WritePng(Numbered(options_.pngDir, k, "png"), rgb.data(), options_.pngWidth, options_.pngHeight, error))
          throw std::runtime_error(error);
        return;
      }
      std::vector<uint8_t> rgb(ScreenBytes * 3);
      for (size_t i = 0; i < ScreenBytes; ++i) {
        const uint8_t* c = &pendingState_.dac[3 * pendingState_.frame[i]];
        for (int j = 0; j < 3; ++j) rgb[3 * i + j] = static_cast<uint8_t>(c[j] * 255 / 63);
      }
      if (!WritePng(Numbered(options_.pngDir, k, "png"), rgb.data(), 320, 200, error))
        throw std::runtime_error(error);
    }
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
    if (!options_.textDir.empty())
      WriteFileOrThrow(Numbered(options_.textDir, record_.textScreens.size(), "txt"), text.data(), text.size());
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
      wav_.Write(buffer_.data(), n);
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
  WavWriter wav_;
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
  ResetMachine();
  int code = 0;
  try {
    try {
      show();
      ExitProgram(0);
    } catch (const ProgramEnd& end) {
      code = end.code;
    }
    backend->Finish(true);
  } catch (...) {
    backend->Finish(false);
    SetBackend(nullptr);
    throw;
  }
  SetBackend(nullptr);
  return code;
}

bool ParseTimeOfDay(const std::string& text, TimeOfDay& out) {
  unsigned h, m, s, c;
  char tail;
  if (text.size() != 11 || std::sscanf(text.c_str(), "%2u:%2u:%2u.%2u%c", &h, &m, &s, &c, &tail) != 4) return false;
  if (text[2] != ':' || text[5] != ':' || text[8] != '.') return false;
  if (h > 23 || m > 59 || s > 59 || c > 99) return false;
  out = TimeOfDay{static_cast<uint8_t>(h), static_cast<uint8_t>(m), static_cast<uint8_t>(s), static_cast<uint8_t>(c)};
  return true;
}

bool ParseFrameRanges(const std::string& text, std::vector<FrameRange>& out) {
  out.clear();
  size_t at = 0;
  while (at <= text.size()) {
    const size_t comma = text.find(',', at);
    const std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    unsigned long long a = 0, b = 0;
    int used = 0;
    if (std::sscanf(item.c_str(), "%llu-%llu%n", &a, &b, &used) == 2 && used == static_cast<int>(item.size())) {
    } else if (std::sscanf(item.c_str(), "%llu%n", &a, &used) == 1 && used == static_cast<int>(item.size())) {
      b = a;
    } else {
      return false;
    }
    if (item.empty() || !std::isdigit(static_cast<unsigned char>(item[0])) || a == 0 || b < a) return false;
    out.push_back(FrameRange{a, b});
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return !out.empty();
}

bool WritePng(const std::string& path, const uint8_t* rgb, int width, int height, std::string& error) {
  const std::string temporary = path + ".part";
  FILE* f = std::fopen(temporary.c_str(), "wb");
  if (!f) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  volatile bool ok = png && info;  // survives the longjmp of a libpng error
  if (ok && setjmp(png_jmpbuf(png))) ok = false;
  if (ok) {
    png_init_io(png, f);
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y)
      png_write_row(png, const_cast<png_bytep>(rgb + static_cast<size_t>(y) * static_cast<size_t>(width) * 3));
    png_write_end(png, nullptr);
  }
  png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
  if (std::fclose(f) != 0) ok = false;
  if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace retrace::platform
