// Choosing the sound system; the SDL output (for drivers we do not serve directly) and the
// silent output.
#include "platform/sdl/audio_output.hpp"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

namespace retrace::platform {
namespace {

using Clock = std::chrono::steady_clock;

// "No Sound": the player runs at the pace of real time and its output is dropped.
class SilentOutput final : public AudioOutput {
 public:
  explicit SilentOutput(uint64_t audible) : from_(audible) {}
  ~SilentOutput() override { Close(); }
  const char* Name() const override { return "silent"; }
  std::vector<std::string> Devices() override { return {}; }

  bool Open(int, int rate, AudioPull pull, std::string&) override {
    Close();
    rate_ = rate;
    pulled_.store(from_);
    quit_.store(false);
    thread_ = std::thread([this, pull] {
      std::vector<int16_t> scratch(4096 * 2);
      const auto start = Clock::now();
      uint64_t pulled = 0;
      uint64_t skipped = 0;  // frames of real time that passed while the process stood still
      while (!quit_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        uint64_t due = static_cast<uint64_t>(seconds * rate_) - skipped;
        // After a stall (the process stopped, the machine suspended) the song goes on from
        // where it was, as a sound device's does, instead of leaping over the time it stood.
        const uint64_t stall = static_cast<uint64_t>(rate_) / 5;
        if (due > pulled + stall) {
          skipped += due - pulled;
          due = pulled;
        }
        while (pulled < due && !quit_.load()) {
          const size_t n = static_cast<size_t>(std::min<uint64_t>(due - pulled, 4096));
          pull(scratch.data(), n);
          pulled += n;
          pulled_.store(from_ + pulled);
        }
      }
    });
    return true;
  }

  void Close() override {
    if (!thread_.joinable()) return;
    quit_.store(true);
    thread_.join();
  }

  uint64_t AudibleFrames() override { return pulled_.load(); }

 private:
  uint64_t from_;
  int rate_ = 44100;
  std::thread thread_;
  std::atomic<bool> quit_{false};
  std::atomic<uint64_t> pulled_{0};
};

// Any SDL audio driver. SDL reports no latency: the frame at the speaker is taken to lie one
// device buffer behind what was delivered before the last callback, plus the time since.
class SdlOutput final : public AudioOutput {
 public:
  ~SdlOutput() override {
    Close();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }
  const char* Name() const override { return "sdl"; }

  std::vector<std::string> Devices() override {
    std::vector<std::string> names;
    const int count = SDL_GetNumAudioDevices(0);
    for (int i = 0; i < count; ++i)
      if (const char* name = SDL_GetAudioDeviceName(i, 0)) names.emplace_back(name);
    names_ = names;
    return names;
  }

  bool Open(int device, int rate, AudioPull pull, std::string& error) override {
    Close();
    SDL_AudioSpec want{}, have{};
    want.freq = rate;
    want.format = AUDIO_S16SYS;
    want.channels = 2;
    want.samples = 1024;
    want.callback = &SdlOutput::Callback;
    want.userdata = this;
    const char* name =
        device >= 0 && static_cast<size_t>(device) < names_.size() ? names_[static_cast<size_t>(device)].c_str() : nullptr;
    pull_ = pull;
    rate_ = rate;
    device_ = SDL_OpenAudioDevice(name, 0, &want, &have, 0);
    if (!device_) {
      error = SDL_GetError();
      return false;
    }
    {
      std::lock_guard lock(lock_);
      bufferFrames_ = have.samples;
      delivered_ = deliveredBefore_ = 0;
      callbackTime_ = Clock::now();
    }
    SDL_PauseAudioDevice(device_, 0);
    return true;
  }

  // SDL_CloseAudioDevice waits for the callback to return and stops the device's thread.
  void Close() override {
    if (!device_) return;
    SDL_CloseAudioDevice(device_);
    device_ = 0;
  }

  uint64_t AudibleFrames() override {
    std::lock_guard lock(lock_);
    const double elapsed = std::chrono::duration<double>(Clock::now() - callbackTime_).count();
    const uint64_t start = deliveredBefore_ >= bufferFrames_ ? deliveredBefore_ - bufferFrames_ : 0;
    const uint64_t audible = start + static_cast<uint64_t>(elapsed * rate_);
    return std::min(audible, deliveredBefore_);
  }

 private:
  static void Callback(void* user, Uint8* stream, int bytes) {
    auto* self = static_cast<SdlOutput*>(user);
    const size_t frames = static_cast<size_t>(bytes) / 4;
    self->pull_(reinterpret_cast<int16_t*>(stream), frames);
    std::lock_guard lock(self->lock_);
    self->deliveredBefore_ = self->delivered_;
    self->delivered_ += frames;
    self->callbackTime_ = Clock::now();
  }

  std::vector<std::string> names_;
  SDL_AudioDeviceID device_ = 0;
  AudioPull pull_ = nullptr;
  int rate_ = 44100;
  std::mutex lock_;
  uint64_t delivered_ = 0;
  uint64_t deliveredBefore_ = 0;
  uint64_t bufferFrames_ = 1024;
  Clock::time_point callbackTime_;
};

}  // namespace

std::unique_ptr<AudioOutput> MakeSilentOutput(uint64_t audible) { return std::make_unique<SilentOutput>(audible); }

std::unique_ptr<AudioOutput> MakeSdlOutput() {
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return nullptr;
  return std::make_unique<SdlOutput>();
}

std::unique_ptr<AudioOutput> FindAudioOutput() {
  const char* env = std::getenv("SDL_AUDIODRIVER");
  const std::string_view driver = env ? env : "";
  if (driver == "pulseaudio" || driver == "pulse") return MakePulseOutput();
  if (driver == "alsa") return MakeAlsaOutput();
  if (!driver.empty()) return MakeSdlOutput();
  if (auto pulse = MakePulseOutput()) return pulse;
  if (auto alsa = MakeAlsaOutput()) return alsa;
  return MakeSdlOutput();
}

}  // namespace retrace::platform
