// The virtual PC: what the show uses of the machine, shaped like the machine.
//
// Video BIOS modes 13h and 3, the mode 13h frame buffer, the VGA DAC behind ports 3C8h/3C9h,
// interrupt vector 9 with the keyboard port 60h and the interrupt controller port 20h, the
// BIOS keyboard queue, DOS time of day, the program's own path and file, the conventional
// memory heap, console output, halting until the next interrupt, and program exit with exit
// procedures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace retrace {

// ---- Video ------------------------------------------------------------------------------

constexpr uint8_t Mode13h = 0x13;
constexpr uint8_t Mode3 = 0x03;
constexpr size_t ScreenBytes = 64000;
constexpr int TextColumns = 80;
constexpr int TextRows = 25;

// Sets a video mode as the video BIOS does: clears the screen and loads the adapter's
// default colour table. Mode 3 also homes the cursor.
void SetVideoMode(uint8_t mode);
uint8_t CurrentVideoMode();

// The mode 13h frame buffer at A000h:0000 is written only in whole pages.
void CopyToScreen(const uint8_t* source);

// Text screen at B800h: one (character, attribute) cell per position.
void WriteTextCell(int column, int row, uint8_t character, uint8_t attribute);
void SetCursorPosition(int column, int row);
void SetCursorVisible(bool visible);

// ---- Ports -------------------------------------------------------------------------------

void PortOut(uint16_t port, uint8_t value);
uint8_t PortIn(uint16_t port);

// ---- Interrupts and keyboard --------------------------------------------------------------

using InterruptHandler = void (*)();
InterruptHandler GetInterruptVector(uint8_t vector);
void SetInterruptVector(uint8_t vector, InterruptHandler handler);

// Set-1 scan codes of the keys the machine itself knows: make codes, below 80h.
constexpr uint8_t ScanEsc = 0x01;
constexpr uint8_t ScanEnter = 0x1C;
constexpr uint8_t ScanLeftShift = 0x2A;
constexpr uint8_t ScanRightShift = 0x36;
constexpr uint8_t ScanUp = 0x48;
constexpr uint8_t ScanLeft = 0x4B;
constexpr uint8_t ScanRight = 0x4D;
constexpr uint8_t ScanDown = 0x50;
constexpr uint8_t ScanBreak = 0x80;     // or-ed into a make code: the key goes up
constexpr uint8_t ScanExtended = 0xE0;  // the prefix of an extended key's codes
// A key's make (down) or break (up) code.
constexpr uint8_t ScanMakeOrBreak(uint8_t code, bool down) { return down ? code : static_cast<uint8_t>(code | ScanBreak); }

// BIOS keyboard services (int 16h): a key word is scan code << 8 | character.
bool BiosKeyAvailable();
uint16_t BiosReadKey();  // halts until a key is there

// Halts until the next interrupt of any kind (timer tick or key) has been handled.
void WaitForInterrupt();

// ---- DOS and run-time ----------------------------------------------------------------------

struct TimeOfDay {
  uint8_t Hours;
  uint8_t Minutes;
  uint8_t Seconds;
  uint8_t Hundredths;
};
TimeOfDay GetTimeOfDay();

// The path of the running program's file, as the operating system knows it.
std::string OwnProgramPath();

// DOS file services (int 21h) for the file the show reads: its own program file. Handles are
// numbered as DOS numbers them, from 5 on.
// Opens the running program's own file for reading; -1 when it cannot be opened.
int16_t OpenProgramFile();
// The file's size in bytes; false when it cannot be told.
bool FileSize(int16_t handle, uint32_t& size);
// Moves the file position to `position` bytes from the start; false when it cannot.
bool FileSeek(int16_t handle, uint32_t position);
// Reads up to `count` bytes from the file position: the number read, fewer at the end of the
// file or when the read fails.
uint16_t FileRead(int16_t handle, uint8_t* buffer, uint16_t count);
void FileClose(int16_t handle);

// A problem the show goes on past (a damaged program file, say): one line for whoever runs
// the machine, apart from the screen and the console.
void ReportProblem(std::string_view line);

// Conventional memory: blocks from one fixed-size heap. nullptr when no block is large enough.
void* HeapGetMem(size_t size);
void HeapFreeMem(void* block, size_t size);

// Console text in code page 437: onto the text screen at the cursor, and to standard output.
void ConsoleWrite(std::string_view text);

bool CoprocessorPresent();
// A result of the coprocessor's extended precision: rounded to its 64-bit significand (to
// nearest, ties to even). `long double` is that format on x86 hosts, where this changes nothing;
// where it is wider (quad precision in WebAssembly) the show's extended-precision steps go
// through it, so that every host computes what the coprocessor does.
long double Extended(long double value);
// The coprocessor's FSIN and FCOS of an argument below 8 in magnitude: the exact value rounded
// to a 64-bit significand, the same bits on every host. (Larger arguments, which the show never
// takes, fall back to the host's own functions.)
long double CoprocessorSine(long double a);
long double CoprocessorCosine(long double a);

using ExitProcedure = void (*)();
void AddExitProcedure(ExitProcedure procedure);
// Ends the program from anywhere: exit procedures run newest first, then the machine closes.
[[noreturn]] void ExitProgram(int code);

}  // namespace retrace
