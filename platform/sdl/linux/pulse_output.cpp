// Sound through PulseAudio (or PipeWire's PulseAudio service). The server asks for data on
// its own thread (libpulse's threaded main loop) and reports the stream's playback time: the
// frame now leaving the sink, the sink's own latency included, interpolated between the
// server's timing updates.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/sdl/audio_output.hpp"

namespace retrace::platform {
namespace {

// What the stream asks the server to hold. A device or a user (PULSE_LATENCY_MSEC) may make
// it more; a smaller request gets this floor: smaller buffers ran dry on a loaded machine, and
// the song must be rendered far enough ahead that the row heard when the next picture is on
// the screen (a frame and a present from now) is already known.
constexpr unsigned TargetLatencyMs = 60;
constexpr unsigned LeastLatencyMs = 50;

unsigned requestedLatencyMs = 0;  // PULSE_LATENCY_MSEC, taken at start

class PulseOutput final : public AudioOutput {
 public:
  ~PulseOutput() override {
    Close();
    if (loop_) {
      pa_threaded_mainloop_lock(loop_);
      if (context_) {
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
      }
      pa_threaded_mainloop_unlock(loop_);
      pa_threaded_mainloop_stop(loop_);
      pa_threaded_mainloop_free(loop_);
    }
  }

  // Connects to a running server; false when none answers.
  bool Connect() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return false;
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "retrace");
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "game");
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "retrace", props);
    pa_proplist_free(props);
    if (!context_) return false;
    pa_context_set_state_callback(context_, &PulseOutput::OnContextState, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    if (pa_threaded_mainloop_start(loop_) < 0) return false;
    pa_threaded_mainloop_lock(loop_);
    pa_context_state_t state;
    while ((state = pa_context_get_state(context_)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state))
      pa_threaded_mainloop_wait(loop_);
    pa_threaded_mainloop_unlock(loop_);
    return state == PA_CONTEXT_READY;
  }

  const char* Name() const override { return "pulse"; }

  std::vector<std::string> Devices() override {
    sinks_.clear();
    pa_threaded_mainloop_lock(loop_);
    if (pa_operation* op = pa_context_get_sink_info_list(context_, &PulseOutput::OnSink, this)) {
      while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
      pa_operation_unref(op);
    }
    pa_threaded_mainloop_unlock(loop_);
    std::vector<std::string> names;
    for (const auto& sink : sinks_) names.push_back(sink.second);
    return names;
  }

  bool Open(int device, int rate, AudioPull pull, std::string& error) override {
    Close();
    pull_ = pull;
    rate_ = rate;
    written_ = 0;
    const pa_sample_spec format{PA_SAMPLE_S16LE, static_cast<uint32_t>(rate), 2};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(TargetLatency() * PA_USEC_PER_MSEC, &format));
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    const char* sink =
        device >= 0 && static_cast<size_t>(device) < sinks_.size() ? sinks_[static_cast<size_t>(device)].first.c_str() : nullptr;

    pa_threaded_mainloop_lock(loop_);
    stream_ = pa_stream_new(context_, "retrace", &format, nullptr);
    bool ok = stream_ != nullptr;
    if (ok) {
      pa_stream_set_state_callback(stream_, &PulseOutput::OnStreamState, this);
      pa_stream_set_write_callback(stream_, &PulseOutput::OnWrite, this);
      const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE |
                                                        PA_STREAM_ADJUST_LATENCY);
      ok = pa_stream_connect_playback(stream_, sink, &attr, flags, nullptr, nullptr) == 0;
      pa_stream_state_t state = PA_STREAM_UNCONNECTED;
      while (ok && (state = pa_stream_get_state(stream_)) != PA_STREAM_READY) {
        if (!PA_STREAM_IS_GOOD(state)) {
          ok = false;
          break;
        }
        pa_threaded_mainloop_wait(loop_);
      }
    }
    if (!ok) {
      error = pa_strerror(pa_context_errno(context_));
      DropStream();
    }
    pa_threaded_mainloop_unlock(loop_);
    return ok;
  }

  // Disconnecting under the main loop's lock: the write callback runs only with the lock held,
  // so once this returns it has finished and cannot run again.
  void Close() override {
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_);
    DropStream();
    pa_threaded_mainloop_unlock(loop_);
  }

  bool Lost() override {
    pa_threaded_mainloop_lock(loop_);
    const bool lost = !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) ||
                      (stream_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)));
    pa_threaded_mainloop_unlock(loop_);
    return lost;
  }

  // Right after the stream starts the server's first timing can run ahead of what was even
  // written (the time then holds still until it is true): what was written caps it.
  uint64_t AudibleFrames() override {
    pa_threaded_mainloop_lock(loop_);
    pa_usec_t played = 0;
    const bool known = stream_ && pa_stream_get_time(stream_, &played) == 0;
    const uint64_t written = written_;
    pa_threaded_mainloop_unlock(loop_);
    const uint64_t frames = known ? played * static_cast<uint64_t>(rate_) / PA_USEC_PER_SEC : 0;
    return std::min(frames, written);
  }

 private:
  // The latency asked for: PULSE_LATENCY_MSEC where it was set, but never less than the least
  // that plays without gaps.
  static unsigned TargetLatency() {
    const unsigned ms = requestedLatencyMs != 0 ? requestedLatencyMs : TargetLatencyMs;
    return ms < LeastLatencyMs ? LeastLatencyMs : ms;
  }

  void DropStream() {
    if (!stream_) return;
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  static void OnContextState(pa_context*, void* user) {
    pa_threaded_mainloop_signal(static_cast<PulseOutput*>(user)->loop_, 0);
  }

  static void OnStreamState(pa_stream*, void* user) {
    pa_threaded_mainloop_signal(static_cast<PulseOutput*>(user)->loop_, 0);
  }

  static void OnSink(pa_context*, const pa_sink_info* info, int eol, void* user) {
    auto* self = static_cast<PulseOutput*>(user);
    if (eol) {
      pa_threaded_mainloop_signal(self->loop_, 0);
      return;
    }
    if (info && info->name)
      self->sinks_.emplace_back(info->name, info->description ? info->description : info->name);
  }

  // The server wants `bytes` more: the song is rendered straight into its buffer.
  static void OnWrite(pa_stream* stream, size_t bytes, void* user) {
    auto* self = static_cast<PulseOutput*>(user);
    while (bytes >= 4) {
      void* data = nullptr;
      size_t size = bytes;
      if (pa_stream_begin_write(stream, &data, &size) < 0 || !data || size < 4) break;
      const size_t frames = size / 4;
      self->pull_(static_cast<int16_t*>(data), frames);
      if (pa_stream_write(stream, data, frames * 4, nullptr, 0, PA_SEEK_RELATIVE) < 0) break;
      self->written_ += frames;
      bytes -= frames * 4;
    }
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::vector<std::pair<std::string, std::string>> sinks_;  // name, description
  AudioPull pull_ = nullptr;
  int rate_ = 44100;
  uint64_t written_ = 0;  // frames, under the main loop's lock
};

}  // namespace

void TakePulseLatencyRequest() {
  // libpulse would apply the variable itself, below what sustains; the request is kept and
  // applied with the floor instead.
  if (const char* env = std::getenv("PULSE_LATENCY_MSEC")) {
    char* end = nullptr;
    const unsigned long asked = std::strtoul(env, &end, 10);
    if (end != env && *end == '\0' && asked > 0 && asked <= 10000) requestedLatencyMs = static_cast<unsigned>(asked);
    unsetenv("PULSE_LATENCY_MSEC");
  }
}

std::unique_ptr<AudioOutput> MakePulseOutput() {
  auto output = std::make_unique<PulseOutput>();
  if (!output->Connect()) return nullptr;
  return output;
}

}  // namespace retrace::platform
