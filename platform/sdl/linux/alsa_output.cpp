// Sound through ALSA straight (systems without a sound server). A thread of ours writes one
// period at a time; after each write the device's delay (frames written but not yet played)
// is read, and the frame at the speaker is the frames written less that delay, advanced by the
// time since.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sdl/audio_output.hpp"

namespace retrace::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Four periods of 25 ms. On a loaded machine the writing thread, and a sound server's plug-in
// between it and the device, are held off for tens of milliseconds at a time: a 50 ms buffer ran
// dry there. The picture waits for what the buffer holds, as the device's delay reports it.
constexpr unsigned BufferMicroseconds = 100000;

// Device names worth offering: the cards' own outputs and the sound servers' plug-ins.
bool Offered(const std::string& name) {
  for (const char* prefix : {"sysdefault:", "front:", "hdmi:", "iec958:"})
    if (name.rfind(prefix, 0) == 0) return true;
  return name == "pulse" || name == "pipewire";
}

// ALSA reports its own failures on standard error; ours are reported once, by the caller.
void Quiet(const char*, int, const char*, int, const char*, ...) {}

class AlsaOutput final : public AudioOutput {
 public:
  ~AlsaOutput() override { Close(); }
  const char* Name() const override { return "alsa"; }

  std::vector<std::string> Devices() override {
    names_.clear();
    std::vector<std::string> shown;
    void** hints = nullptr;
    if (snd_device_name_hint(-1, "pcm", &hints) != 0) return shown;
    for (void** hint = hints; *hint; ++hint) {
      char* name = snd_device_name_get_hint(*hint, "NAME");
      char* description = snd_device_name_get_hint(*hint, "DESC");
      char* direction = snd_device_name_get_hint(*hint, "IOID");
      if (name && (!direction || std::string(direction) == "Output") && Offered(name)) {
        std::string text = description ? description : name;
        std::replace(text.begin(), text.end(), '\n', ' ');
        names_.emplace_back(name);
        shown.push_back(text);
      }
      free(name);
      free(description);
      free(direction);
    }
    snd_device_name_free_hint(hints);
    return shown;
  }

  bool Open(int device, int rate, AudioPull pull, std::string& error) override {
    Close();
    const std::string name =
        device >= 0 && static_cast<size_t>(device) < names_.size() ? names_[static_cast<size_t>(device)] : "default";
    int result = snd_pcm_open(&pcm_, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (result >= 0)
      result = snd_pcm_set_params(pcm_, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2,
                                  static_cast<unsigned>(rate), 1, BufferMicroseconds);
    snd_pcm_uframes_t buffer = 0, period = 0;
    if (result >= 0) result = snd_pcm_get_params(pcm_, &buffer, &period);
    if (result < 0) {
      error = snd_strerror(result);
      if (pcm_) snd_pcm_close(pcm_);
      pcm_ = nullptr;
      return false;
    }
    rate_ = rate;
    {
      std::lock_guard lock(lock_);
      written_ = 0;
      delay_ = 0;
      stamp_ = Clock::now();
    }
    quit_.store(false);
    lost_.store(false);
    thread_ = std::thread([this, pull, period] { Play(pull, static_cast<size_t>(std::max<snd_pcm_uframes_t>(period, 64))); });
    return true;
  }

  void Close() override {
    if (thread_.joinable()) {
      quit_.store(true);
      thread_.join();
    }
    if (pcm_) {
      snd_pcm_drop(pcm_);
      snd_pcm_close(pcm_);
      pcm_ = nullptr;
    }
  }

  bool Lost() override { return lost_.load(); }

  uint64_t AudibleFrames() override {
    std::lock_guard lock(lock_);
    const uint64_t base = written_ > delay_ ? written_ - delay_ : 0;
    const double elapsed = std::chrono::duration<double>(Clock::now() - stamp_).count();
    return std::min(base + static_cast<uint64_t>(elapsed * rate_), written_);
  }

 private:
  void Play(AudioPull pull, size_t period) {
    std::vector<int16_t> buffer(period * 2);
    while (!quit_.load()) {
      pull(buffer.data(), period);
      size_t done = 0;
      while (done < period && !quit_.load()) {
        const snd_pcm_sframes_t n = snd_pcm_writei(pcm_, buffer.data() + 2 * done, period - done);
        if (n == -EAGAIN) {
          snd_pcm_wait(pcm_, 50);  // full: until a period has played (a stalled device is asked again)
          continue;
        }
        if (n < 0) {
          // An underrun or a suspend: start again where we are.
          if (snd_pcm_recover(pcm_, static_cast<int>(n), 1) < 0) {
            lost_.store(true);
            return;
          }
          continue;
        }
        done += static_cast<size_t>(n);
      }
      snd_pcm_sframes_t delay = 0;
      if (snd_pcm_delay(pcm_, &delay) < 0 || delay < 0) delay = 0;
      std::lock_guard lock(lock_);
      written_ += done;
      delay_ = static_cast<uint64_t>(delay);
      stamp_ = Clock::now();
    }
  }

  snd_pcm_t* pcm_ = nullptr;
  std::vector<std::string> names_;
  int rate_ = 44100;
  std::thread thread_;
  std::atomic<bool> quit_{false};
  std::atomic<bool> lost_{false};
  std::mutex lock_;
  uint64_t written_ = 0;
  uint64_t delay_ = 0;
  Clock::time_point stamp_;
};

}  // namespace

std::unique_ptr<AudioOutput> MakeAlsaOutput() {
  snd_lib_error_set_handler(&Quiet);
  // The default device must open at all; it is opened again with the run's settings.
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) return nullptr;
  snd_pcm_close(pcm);
  return std::make_unique<AlsaOutput>();
}

}  // namespace retrace::platform
