// What a back end provides to the virtual PC and the sound kit: one back end per run.
// Nothing above platform/ includes this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pc.hpp"

namespace retrace::platform {

// Pulls `frames` frames of interleaved 16-bit stereo at the open rate.
using AudioPull = void (*)(int16_t* stereo, size_t frames);

using TickHandler = void (*)();

// Output devices as OpenAudio takes them: the system's default, none, or an index into
// AudioDevices().
constexpr int AudioDeviceDefault = -1;
constexpr int AudioDeviceNoSound = -2;

class Backend {
 public:
  virtual ~Backend() = default;

  // Halts until an interrupt has been handled since the previous halt returned.
  virtual void Halt() = 0;
  // The screen (mode, frame buffer, DAC or text cells) changed; `present` marks a whole-page copy.
  virtual void ScreenChanged(bool present) { (void)present; }
  virtual TimeOfDay Time() = 0;
  virtual void Bell() {}
  // Console text as UTF-8; the default writes it to standard output and notes a failure
  // (platform/standard_streams.hpp).
  virtual void StandardOutput(std::string_view utf8);
  // A problem the show goes on past (ReportProblem), one line without its end; the default
  // writes it to standard error after the program's name.
  virtual void Problem(std::string_view line);

  // Audio output. Device names for the setup screen, without "No Sound".
  virtual std::vector<std::string> AudioDevices() = 0;
  // With AudioDeviceNoSound the pull still runs in real time and its output is discarded.
  virtual bool OpenAudio(int device, int rate, AudioPull pull, std::string& error) = 0;
  virtual void CloseAudio() = 0;
  // Output frames that have reached the speaker so far (latency taken off).
  virtual uint64_t AudibleFrames() = 0;

  // The frame timer: `tick` runs once per emulated display frame (at `hz`), or once per
  // host display refresh when `monitorRefresh` is set.
  virtual void StartFrameTimer(double hz, bool monitorRefresh, TickHandler tick) = 0;
  virtual void StopFrameTimer() = 0;
  virtual double MonitorRefreshHz() { return 0.0; }
};

}  // namespace retrace::platform
