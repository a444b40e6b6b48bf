// The sound systems served directly on Linux (PulseAudio, ALSA) are not there on Windows: the
// sound goes through SDL (WASAPI, else DirectSound or winmm).
#include <memory>

#include "platform/sdl/audio_output.hpp"

namespace retrace::platform {

void TakePulseLatencyRequest() {}
std::unique_ptr<AudioOutput> MakePulseOutput() { return nullptr; }
std::unique_ptr<AudioOutput> MakeAlsaOutput() { return nullptr; }

}  // namespace retrace::platform
