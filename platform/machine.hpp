// What back ends call of the machine (the virtual PC and the sound kit): plugging in, power-on,
// the screen as the monitor sees it, the interrupt lines and the song's position. What a back
// end provides in return is platform/backend.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/backend.hpp"
#include "platform/pc.hpp"

namespace retrace::platform {

void SetBackend(Backend* backend);
Backend& CurrentBackend();
// nullptr: no observer (the defaults of Observer).
void SetObserver(Observer* observer);
Observer& CurrentObserver();

// Every part of the machine, the sound card included, back to its power-on state (each run
// starts from here).
void PowerOn();

// Thrown by ExitProgram; caught by RunProgram.
struct ProgramEnd {
  int code;
};

// Runs the program to its end (a return counts as ExitProgram(0)); returns its exit code.
int RunProgram(void (*program)());

// The host's local time of day, as DOS would report it.
TimeOfDay HostTimeOfDay();

// The PC's 8253 timer input clock, and the BIOS tick it gives with a divisor of 65,536 (18.2 Hz).
constexpr double TimerInputHz = 1193181.6666667;
constexpr double BiosTickHz = TimerInputHz / 65536.0;

// ---- The screen as the monitor sees it -----------------------------------------------------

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
// A presented frame's DAC brought up to date: the palette may still change after the page flip,
// until the next halt. False, and `frame` left alone, when the mode is no longer mode 13h: that
// ends the frame.
bool RefreshFrameDac(ScreenState& frame);

// The adapter's default 256-colour table (6-bit components).
const uint8_t* DefaultDac();

// ---- Interrupt lines -------------------------------------------------------------------------

// Each runs its handler with "interrupts disabled" (one interrupt at a time) and then wakes a
// halted show.
void RaiseKeyboardInterrupt(uint8_t scanCode);
void RaiseTimerInterrupt(TickHandler handler);  // handler may be null: a plain system tick
uint64_t InterruptCount();
// Times 20h was written to port 20h (end of interrupt).
uint64_t EndOfInterruptCount();
// Blocks until an interrupt was handled after `seen`, then updates `seen`.
void WaitForInterruptSince(uint64_t& seen);
// Counts as an interrupt without a handler (used to end a halt when the run must stop).
void WakeHalted();

// Set-1 scan codes of the keys the back ends translate.
struct ScanCode {
  uint8_t code;
  bool extended;
};

// ---- The song ---------------------------------------------------------------------------------

// The position and row being heard, as SongInfo finds them, for a back end's status display;
// the status block the program reads is left alone. False while no song plays.
bool SongRowHeard(uint16_t& position, uint16_t& row);

// ---- Conventional memory ---------------------------------------------------------------------

// The block that holds `pointer`: its start and size. False when none does.
bool HeapBlockExtent(const void* pointer, uint8_t** start, size_t* size);

}  // namespace retrace::platform
