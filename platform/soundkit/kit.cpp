// The sound kit stand-in: defaults, setup, start and close, memory, the display-locked frame
// timer and the error exit.
#include <atomic>
#include <cmath>
#include <mutex>
#include <string>

#include "platform/backend.hpp"
#include "platform/machine.hpp"
#include "platform/monitor/display_clock.hpp"
#include "platform/pc.hpp"
#include "platform/soundkit.hpp"
#include "platform/soundkit/kit.hpp"
#include "platform/soundkit/playback.hpp"

namespace retrace {

ModulePlayer S3mPlayer{"S3M player"};
uint16_t SoundNoEms = 0;

namespace kit {

Configuration Config;
bool DefaultsSet = false;
bool Initialised = false;

namespace {

bool timerRunning = false;
std::atomic<SyncCallback> syncFirst{nullptr};
std::atomic<SyncCallback> syncSecond{nullptr};
std::atomic<SyncCallback> syncThird{nullptr};

// One display frame: the first callback shortly before the retrace, the second at the
// retrace start, then (timer re-armed, interrupt acknowledged) the third.
void FrameTick() {
  if (SyncCallback first = syncFirst.load()) first();
  if (SyncCallback second = syncSecond.load()) second();
  if (SyncCallback third = syncThird.load()) third();
}

uint16_t Injected(const char* operation) {
  platform::Observer& hooks = platform::CurrentObserver();
  hooks.Trace(operation);
  return hooks.InjectedFailure(operation);
}

// Stops what runs, newest first.
void CloseAll() {
  if (timerRunning) {
    platform::CurrentBackend().StopFrameTimer();
    timerRunning = false;
  }
  StopPlayback();
  if (Initialised) {
    platform::CurrentBackend().CloseAudio();
    Initialised = false;
  }
  ReleaseSamples();
}

}  // namespace

void ResetKit() {
  timerRunning = false;
  syncFirst.store(nullptr);
  syncSecond.store(nullptr);
  syncThird.store(nullptr);
  StopPlayback();
  ReleaseSamples();
  Config = Configuration{};
  DefaultsSet = false;
  Initialised = false;
}

}  // namespace kit

const char* SoundErrorText(uint16_t code) {
  static const char* const texts[] = {
      "OK",
      "Undefined error",
      "Out of conventional memory",
      "Conventional memory heap corrupted",
      "Invalid conventional memory block",
      "No sound output device",
      "Sound output device failure",
      "Sound system not initialised",
      "Sound system already initialised",
      "Invalid function arguments",
      "Display timer failure",
      "No song playing",
      "Out of instrument handles",
      "Invalid module",
      "Invalid order list in module",
      "Invalid pattern data in module",
      "Invalid instrument in module",
      "Invalid channel count in module",
      "Module player failure",
      "Invalid instrument handle",
      "A song is already playing",
  };
  if (code > soundLastCode) return "Unknown error";
  return texts[code];
}

uint16_t SyncMeasureRate(uint16_t* rate) {
  if (uint16_t failure = kit::Injected("SyncMeasureRate")) return failure;
  // Twice the timer ticks of one frame of the display clock as configured now.
  double hz = platform::DisplayHz;
  if (kit::Config.clock == kit::FrameClock::MonitorRefresh) {
    const double host = platform::CurrentBackend().MonitorRefreshHz();
    if (host > 1.0) hz = host;
  }
  *rate = static_cast<uint16_t>(std::nearbyint(2.0 * platform::TimerInputHz / hz));
  return soundOk;
}

uint16_t SoundSetDefaults() {
  if (uint16_t failure = kit::Injected("SoundSetDefaults")) return failure;
  kit::Config = kit::Configuration{};
  SoundNoEms = 0;
  kit::DefaultsSet = true;
  return soundOk;
}

uint16_t SoundConfigure() {
  // The choice is given back as the result; a failure cannot be told apart from Esc.
  if (kit::Injected("SoundConfigure")) return 0;
  return kit::RunSetupScreen(platform::CurrentBackend().AudioDevices()) ? 1 : 0;
}

uint16_t SoundInit() {
  if (uint16_t failure = kit::Injected("SoundInit")) return failure;
  if (kit::Initialised) return soundAlreadyInitialised;
  if (!kit::DefaultsSet) return soundNotInitialised;
  std::string error;
  kit::ResetOutputCount();
  if (!platform::CurrentBackend().OpenAudio(kit::Config.device, kit::Config.rate, &kit::AudioPull, error))
    return soundDeviceFailure;
  kit::Initialised = true;
  return soundOk;
}

uint16_t SoundClose() {
  if (uint16_t failure = kit::Injected("SoundClose")) {
    kit::CloseAll();
    SetVideoMode(Mode3);
    ConsoleWrite(std::string("FATAL sound kit uninitialization failure: ") + SoundErrorText(failure) + "\r\n");
    // A failed shutdown is a failure of the run, whatever the kit used to return.
    ExitProgram(1);
  }
  if (!kit::Initialised) return soundNotInitialised;
  kit::CloseAll();
  return soundOk;
}

uint16_t SoundMemAlloc(uint16_t size, void** block) {
  if (uint16_t failure = kit::Injected("SoundMemAlloc")) return failure;
  if (!block || size == 0) return soundInvalidArguments;
  *block = HeapGetMem(size);
  if (!*block) return soundOutOfMemory;
  kit::RecordBlock(*block, size);
  return soundOk;
}

uint16_t SoundMemFree(void* block) {
  if (uint16_t failure = kit::Injected("SoundMemFree")) return failure;
  if (!block) return soundInvalidBlock;
  return kit::FreeBlock(block) ? soundOk : soundInvalidBlock;
}

uint16_t SyncStart(uint16_t rate, SyncCallback first, SyncCallback second, SyncCallback third) {
  if (uint16_t failure = kit::Injected("SyncStart")) return failure;
  if (!kit::Initialised) return soundNotInitialised;
  if (rate == 0) return soundInvalidArguments;
  if (kit::timerRunning) return soundTimerFailure;
  kit::syncFirst.store(first);
  kit::syncSecond.store(second);
  kit::syncThird.store(third);
  // The display clock runs at the exact mode 13h refresh; the measured rate only has to be sane.
  platform::CurrentBackend().StartFrameTimer(platform::DisplayHz, kit::Config.clock == kit::FrameClock::MonitorRefresh,
                                              &kit::FrameTick);
  kit::timerRunning = true;
  return soundOk;
}

uint16_t SyncStop() {
  if (uint16_t failure = kit::Injected("SyncStop")) return failure;
  if (!kit::timerRunning) return soundTimerFailure;
  platform::CurrentBackend().StopFrameTimer();
  kit::timerRunning = false;
  kit::syncFirst.store(nullptr);
  kit::syncSecond.store(nullptr);
  kit::syncThird.store(nullptr);
  return soundOk;
}

void SoundError(uint16_t code) {
  platform::CurrentObserver().Trace("SoundError " + std::to_string(code));
  kit::CloseAll();
  SetVideoMode(Mode3);
  ConsoleWrite(std::string("Sound Error: ") + SoundErrorText(code) + "\r\n");
  // A failure ends the run with a failure code.
  ExitProgram(1);
}

}  // namespace retrace
