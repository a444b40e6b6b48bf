// State shared by the parts of the sound kit stand-in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/backend.hpp"

namespace retrace::kit {

constexpr int DeviceDefault = platform::AudioDeviceDefault;
constexpr int DeviceNoSound = platform::AudioDeviceNoSound;

enum class OutputFormat : uint8_t { Stereo16, Mono16, Stereo8, Mono8 };
enum class FrameClock : uint8_t { Display70, MonitorRefresh };

struct Configuration {
  int device = DeviceDefault;  // DeviceDefault, DeviceNoSound or an index into the device list
  int rate = 44100;
  OutputFormat format = OutputFormat::Stereo16;
  int interpolation = 1;  // 1 none, 8 windowed sinc
  FrameClock clock = FrameClock::Display70;
  // How much later than the device reports the sound is heard (negative: earlier).
  int soundDelayMs = 0;
};

constexpr int MinSoundDelayMs = -200, MaxSoundDelayMs = 200, SoundDelayStepMs = 10;

extern Configuration Config;
extern bool DefaultsSet;
extern bool Initialised;

constexpr int MixingRates[] = {11025, 22050, 32000, 44100, 48000};

// Back to the state at power-on: nothing configured, started or playing.
void ResetKit();

// The setup screen; true when confirmed with Enter.
bool RunSetupScreen(const std::vector<std::string>& devices);

// Audio: music (when playing) rendered to 16-bit stereo at the configured rate, reduced to
// the configured format, and silence otherwise.
void AudioPull(int16_t* stereo, size_t frames);

}  // namespace retrace::kit
