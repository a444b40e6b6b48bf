// Sound output of the window program. Each output pulls the song on a thread of its own and
// knows which frame is at the speaker now, from the latency its sound system reports:
//   pulse  — PulseAudio, or PipeWire through its PulseAudio service: the stream's playback
//            time, the sink's latency included;
//   alsa   — ALSA straight: the frames written less the device's delay;
//   sdl    — any other SDL audio driver: SDL reports no latency, so one device buffer is
//            taken for it;
//   silent — "No Sound", or no device: the song is pulled at the pace of real time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/backend.hpp"

namespace retrace::platform {

class AudioOutput {
 public:
  virtual ~AudioOutput() = default;
  virtual const char* Name() const = 0;
  // The playback devices to offer on the setup screen (the system default is offered apart).
  virtual std::vector<std::string> Devices() = 0;
  // Starts pulling at `rate` from `device` (an index into Devices(), or -1 for the default).
  virtual bool Open(int device, int rate, AudioPull pull, std::string& error) = 0;
  // Stops pulling: when it returns, `pull` is not running and will not be called again.
  virtual void Close() = 0;
  // Frames that have reached the speaker since Open.
  virtual uint64_t AudibleFrames() = 0;
  // The device or the sound server went away during the run (it plays nothing more).
  virtual bool Lost() { return false; }
};

// The sound system to use: SDL_AUDIODRIVER when set ("pulseaudio" and "alsa" are served
// directly, other names through SDL); otherwise a running PulseAudio or PipeWire server, then
// ALSA's default device, then whatever SDL finds. Null when there is none: "No Sound" only.
std::unique_ptr<AudioOutput> FindAudioOutput();

// Takes PULSE_LATENCY_MSEC out of the environment (before any other thread runs) and keeps it
// for the PulseAudio output, which asks for that latency but not below what plays without gaps.
void TakePulseLatencyRequest();

// Counts its frames from `audible` on: it can take over from an output that was lost.
std::unique_ptr<AudioOutput> MakeSilentOutput(uint64_t audible = 0);
std::unique_ptr<AudioOutput> MakePulseOutput();  // null when no server answers
std::unique_ptr<AudioOutput> MakeAlsaOutput();   // null when the default device does not open
std::unique_ptr<AudioOutput> MakeSdlOutput();    // null when SDL has no audio driver

}  // namespace retrace::platform
