// What the virtual PC and the sound kit need of the host: one back end per run.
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

class Backend {
 public:
  virtual ~Backend() = default;

  // Halts until an interrupt has been handled since the previous halt returned.
  virtual void Halt() = 0;
  // The screen (mode, frame buffer, DAC or text cells) changed; `present` marks a whole-page copy.
  virtual void ScreenChanged(bool present) { (void)present; }
  virtual TimeOfDay Time() = 0;
  virtual void Bell() {}
  virtual void StandardOutput(std::string_view utf8);

  // Audio output. Device names for the setup screen, without "No Sound" (index -1).
  virtual std::vector<std::string> AudioDevices() = 0;
  virtual bool OpenAudio(int device, int rate, AudioPull pull, std::string& error) = 0;
  virtual void CloseAudio() = 0;
  // Output frames that have reached the speaker so far (latency taken off).
  virtual uint64_t AudibleFrames() = 0;

  // The frame timer: `tick` runs once per emulated display frame (at `hz`), or after each
  // host vsync when `monitorRefresh` is set.
  virtual void StartFrameTimer(double hz, bool monitorRefresh, TickHandler tick) = 0;
  virtual void StopFrameTimer() = 0;
  virtual double MonitorRefreshHz() { return 0.0; }

  virtual bool Coprocessor() { return true; }
  virtual size_t ConventionalMemory() { return 576 * 1024; }
  // Records kit, keyboard and video calls when tracing is on.
  virtual void Trace(std::string_view event) { (void)event; }
  // Test hook: a nonzero code makes the named kit operation fail with it.
  virtual uint16_t InjectedFailure(std::string_view operation) {
    (void)operation;
    return 0;
  }
  // The program is about to wait for a BIOS key (the screen is settled).
  virtual void AwaitingKey() {}
  // Runs after the exit procedures, before the run ends.
  virtual void ProgramEnding(int code) { (void)code; }
};

// The host's local time of day, as DOS would report it.
TimeOfDay HostTimeOfDay();

void SetBackend(Backend* backend);
Backend& CurrentBackend();

// Thrown by ExitProgram; caught where the back end started the show.
struct ProgramEnd {
  int code;
};

// ---- Machine state shared with the back ends ------------------------------------------------

// A consistent copy of what the display shows.
struct ScreenState {
  uint8_t mode = Mode3;
  uint8_t frame[ScreenBytes] = {};
  uint8_t dac[768] = {};  // 6-bit components
  uint8_t text[TextColumns * TextRows * 2] = {};
  int cursorColumn = 0;
  int cursorRow = 0;
  bool cursorVisible = true;
  uint64_t presents = 0;
};
void ReadScreen(ScreenState& out);
// The video mode and the DAC alone (768 bytes, 6-bit), consistent with each other.
uint8_t ReadDac(uint8_t* dac);

// Resets the machine to power-on state (tests start each run from here).
void ResetMachine();

// Interrupt entry points for back ends. Each runs its handler with "interrupts disabled"
// (one interrupt at a time) and then wakes a halted show.
void RaiseKeyboardInterrupt(uint8_t scanCode);
void RaiseTimerInterrupt(TickHandler handler);  // handler may be null: a plain system tick
uint64_t InterruptCount();
// Times 20h was written to port 20h (end of interrupt).
uint64_t EndOfInterruptCount();
// Blocks until an interrupt was handled after `seen`, then updates `seen`.
void WaitForInterruptSince(uint64_t& seen);
// Counts as an interrupt without a handler (used to end a halt when the run must stop).
void WakeHalted();

// The BIOS's own keyboard handler, installed at power-on.
void BiosKeyboardHandler();

// Set-1 scan codes of the keys the back ends translate.
struct ScanCode {
  uint8_t code;
  bool extended;
};

std::string Cp437ToUtf8(std::string_view text);
uint16_t Utf8ToCp437(uint32_t codepoint);  // 0xFFFF when not in the code page

// The conventional-memory block that holds `pointer`: its start and size. False when none does.
bool HeapBlockExtent(const void* pointer, uint8_t** start, size_t* size);

// The adapter's default 256-colour table (6-bit components).
const uint8_t* DefaultDac();

}  // namespace retrace::platform
