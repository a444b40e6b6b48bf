// The virtual PC's state: video memory and DAC, ports, interrupt vector 9, BIOS keyboard
// queue, conventional memory heap, console, halt and exit.
#include "platform/pc.hpp"

#include <atomic>
#include <chrono>
#include <ctime>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/backend.hpp"
#include "platform/soundkit/kit_state.hpp"

namespace retrace {
namespace platform {
namespace {

// Keeps the virtual machine's state in file-level variables and turns the show's calls into
// changes to it. Screen, interrupt vector, keyboard queue and heap each have their own lock, while
// host services such as halting, tracing and output go to the back end set by SetBackend.
// ResetMachine comes after that, since it asks the back end for the memory size and fills the
// default colours that SetVideoMode later copies. A key enters through RaiseKeyboardInterrupt,
// reaches the handler on vector 9 and, with the BIOS handler, ends in the queue BiosReadKey
// empties. ScreenChanged is called after screenLock is released.
Backend* currentBackend = nullptr;

// Everything the display shows, guarded by one lock shared with the presenter.
std::mutex screenLock;
ScreenState screen;

// DAC port state (under screenLock): the write index with its component latch, the read index.
uint8_t dacWriteIndex = 0;
uint8_t dacWriteComponent = 0;
uint8_t dacLatch[3] = {};
uint8_t dacReadIndex = 0;
uint8_t dacReadComponent = 0;

// One interrupt at a time, as on a single processor with interrupts disabled in handlers.
std::mutex interruptLock;
std::atomic<uint8_t> keyboardPort{0};
std::atomic<uint64_t> interruptCount{0};
std::atomic<uint64_t> endOfInterrupts{0};
std::atomic<InterruptHandler> vector9{nullptr};
std::mutex haltLock;
std::condition_variable haltWake;

// The count moves under haltLock so that a waiter cannot test it, find it unchanged and then miss
// the notification before it sleeps.
void InterruptDone() {
  {
    std::lock_guard lock(haltLock);
    interruptCount.fetch_add(1);
  }
  haltWake.notify_all();
}

// BIOS keyboard queue (16 words, as in the BIOS data area) and the E0h prefix state.
std::mutex biosLock;
std::deque<uint16_t> biosQueue;
bool biosExtended = false;
bool biosShift = false;

// Conventional memory: one arena, handed out in 16-byte paragraphs, first fit.
std::mutex heapLock;
std::vector<uint8_t> arena;
std::map<size_t, size_t> heapBlocks;  // offset → size in bytes, as allocated

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with a macro, Clang through __has_feature. The latter is tested in a
// nested #if because a preprocessor that lacks it cannot parse the call.
#define RETRACE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RETRACE_ASAN 1
#endif
#endif

#ifdef RETRACE_ASAN
// Under AddressSanitizer every block is followed by a poisoned paragraph, so that a read or
// write past a block's end is caught even though the blocks share one arena.
extern "C" void __asan_poison_memory_region(void const volatile* addr, size_t size);
extern "C" void __asan_unpoison_memory_region(void const volatile* addr, size_t size);
// A whole paragraph, so the blocks that follow still start on a multiple of 16.
constexpr size_t RedZone = 16;
void Poison(void* p, size_t n) { __asan_poison_memory_region(p, n); }
void Unpoison(void* p, size_t n) { __asan_unpoison_memory_region(p, n); }
#else
constexpr size_t RedZone = 0;
void Poison(void*, size_t) {}
void Unpoison(void*, size_t) {}
#endif

// Rounds up to whole paragraphs: 1 and 16 give 16, 17 gives 32. Footprint adds the red zone, so a
// 20-byte block takes 32 bytes of the arena, or 48 under AddressSanitizer.
size_t Paragraphs(size_t size) { return (size + 15) / 16 * 16; }
size_t Footprint(size_t size) { return Paragraphs(size) + RedZone; }

std::vector<ExitProcedure> exitProcedures;

uint8_t defaultDac[768];

// Fills all 256 entries: 16 text colours, 16 greys and 3 × 3 wheels of 24 hues make 248, and the
// closing loop blacks out the last eight.
void BuildDefaultDac() {
  // Sixteen text colours, a grey ramp, then hue wheels at three intensities and three
  // saturations, then eight black entries.
  static const uint8_t ega[16][3] = {{0, 0, 0},    {0, 0, 42},   {0, 42, 0},   {0, 42, 42},
                                     {42, 0, 0},   {42, 0, 42},  {42, 21, 0},  {42, 42, 42},
                                     {21, 21, 21}, {21, 21, 63}, {21, 63, 21}, {21, 63, 63},
                                     {63, 21, 21}, {63, 21, 63}, {63, 63, 21}, {63, 63, 63}};
  static const uint8_t greys[16] = {0, 5, 8, 11, 14, 17, 20, 24, 28, 32, 36, 40, 45, 50, 56, 63};
  int e = 0;
  for (const auto& c : ega) {
    std::memcpy(&defaultDac[3 * e], c, 3);
    ++e;
  }
  for (uint8_t g : greys) {
    defaultDac[3 * e] = defaultDac[3 * e + 1] = defaultDac[3 * e + 2] = g;
    ++e;
  }
  const int highs[3] = {63, 28, 16};
  for (int intensity = 0; intensity < 3; ++intensity) {
    const int hi = highs[intensity];
    for (int saturation = 0; saturation < 3; ++saturation) {
      // The weakest component of a wheel; the higher it is, the paler the colours. With hi at 63
      // the three saturations give 0, 14 and 35.
      const int lo = hi * saturation * 2 / 9 + (saturation == 2 ? hi / 9 : 0);
      // 24 hues: blue → magenta → red → yellow → green → cyan → blue, 4 steps per edge.
      for (int h = 0; h < 24; ++h) {
        const int edge = h / 4, step = h % 4;
        // On each edge one component climbs or falls in quarters while the other two hold still.
        // With lo 0 and hi 63, up runs 0, 15, 31, 47 and down 63, 48, 32, 16. The end value is
        // left to the next edge's first step, so no corner colour appears twice.
        const int up = lo + (hi - lo) * step / 4, down = hi - (hi - lo) * step / 4;
        int r = lo, g = lo, b = lo;
        switch (edge) {
          case 0: r = up; b = hi; break;
          case 1: r = hi; b = down; break;
          case 2: r = hi; g = up; break;
          case 3: g = hi; r = down; break;
          case 4: g = hi; b = up; break;
          default: b = hi; g = down; break;
        }
        defaultDac[3 * e] = static_cast<uint8_t>(r);
        defaultDac[3 * e + 1] = static_cast<uint8_t>(g);
        defaultDac[3 * e + 2] = static_cast<uint8_t>(b);
        ++e;
      }
    }
  }
  while (e < 256) {
    defaultDac[3 * e] = defaultDac[3 * e + 1] = defaultDac[3 * e + 2] = 0;
    ++e;
  }
}

void ClearText() {
  for (int i = 0; i < TextColumns * TextRows; ++i) {
    screen.text[2 * i] = ' ';
    screen.text[2 * i + 1] = 0x07;
  }
}

// Moves rows 1 to 24 up by one and blanks the last. The two ranges overlap, hence memmove. The
// caller holds screenLock, as for ClearText and ConsoleByte.
void ScrollText() {
  std::memmove(screen.text, screen.text + TextColumns * 2, (TextRows - 1) * TextColumns * 2);
  for (int c = 0; c < TextColumns; ++c) {
    screen.text[((TextRows - 1) * TextColumns + c) * 2] = ' ';
    screen.text[((TextRows - 1) * TextColumns + c) * 2 + 1] = 0x07;
  }
}

// Puts one console byte on the text screen; returns what goes to standard output.
std::string ConsoleByte(uint8_t ch, bool& bell) {
  switch (ch) {
    case 7:
      bell = true;
      return "\a";
    case 8:
      // At column 0 the cursor stays, without going back to the row above, though the backspace is
      // still sent to standard output.
      if (screen.cursorColumn > 0) --screen.cursorColumn;
      return "\b";
    case 10:
      // A line feed keeps the column; only a carriage return goes back to column 0, and that one
      // sends nothing to standard output.
      if (++screen.cursorRow >= TextRows) {
        ScrollText();
        screen.cursorRow = TextRows - 1;
      }
      return "\n";
    case 13:
      screen.cursorColumn = 0;
      return "";
    default:
      break;
  }
  // In mode 13h no cell is written, but the cursor still advances and the character still goes to
  // standard output.
  if (screen.mode == Mode3) {
    const int cell = (screen.cursorRow * TextColumns + screen.cursorColumn) * 2;
    screen.text[cell] = ch;
    // DOS console output keeps the cell's attribute.
  }
  // The wrap happens at once, not at the next character: writing at column 79 of row 24 scrolls
  // the screen and leaves the cursor at column 0 of row 24. No line break is added to the standard
  // output text for it.
  if (++screen.cursorColumn >= TextColumns) {
    screen.cursorColumn = 0;
    if (++screen.cursorRow >= TextRows) {
      ScrollText();
      screen.cursorRow = TextRows - 1;
    }
  }
  const char c = static_cast<char>(ch);
  return Cp437ToUtf8(std::string_view(&c, 1));
}

uint16_t BiosKeyWord(uint8_t code, bool extended, bool shift) {
  // Characters of the main block for the set-1 make codes, unshifted and shifted.
  static const char plain[0x3B] = "\0\x1b"
                                  "1234567890-=\b\tqwertyuiop[]\r\0asdfghjkl;'`\0\\zxcvbnm,./\0*\0 ";
  // Both tables are indexed by make code, and 3Bh entries hold 58 characters and the closing zero.
  // The literal is split after \x1b because a hex escape would swallow the digits that follow in
  // the unshifted table.
  static const char shifted[0x3B] = "\0\x1b"
                                    "!@#$%^&*()_+\b\tQWERTYUIOP{}\r\0ASDFGHJKL:\"~\0|ZXCVBNM<>?\0*\0 ";
  uint8_t ch = 0;
  // Codes from 3Ah up have no character here. Code 1Eh gives 1E61h, or 1E41h with shift; an
  // unprefixed 48h gives 4800h and a prefixed one 48E0h. The prefixed Enter gives 1C0Dh, the same
  // word as the main one.
  if (!extended && code < 0x3A) ch = static_cast<uint8_t>(shift ? shifted[code] : plain[code]);
  if (extended && code == 0x1C) ch = '\r';
  if (extended && ch == 0) return static_cast<uint16_t>(code << 8 | 0xE0);
  return static_cast<uint16_t>(code << 8 | ch);
}

}  // namespace

void Backend::StandardOutput(std::string_view utf8) {
  if (utf8.empty()) return;
  std::fwrite(utf8.data(), 1, utf8.size(), stdout);
  std::fflush(stdout);
}

TimeOfDay HostTimeOfDay() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  // Only the part below a second is kept, then cut to hundredths: 987 ms gives 98.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return TimeOfDay{static_cast<uint8_t>(local.tm_hour), static_cast<uint8_t>(local.tm_min),
                   static_cast<uint8_t>(local.tm_sec), static_cast<uint8_t>(ms / 10)};
}

// The pointer is only borrowed: it is not deleted here, so the back end must outlive its use.
void SetBackend(Backend* backend) { currentBackend = backend; }

Backend& CurrentBackend() {
  if (!currentBackend) {
    std::fputs("retrace: no back end\n", stderr);
    std::abort();
  }
  return *currentBackend;
}

// Colours and mode are copied under one lock, so the caller gets a pair that belongs together.
uint8_t ReadDac(uint8_t* dac) {
  std::lock_guard lock(screenLock);
  std::memcpy(dac, screen.dac, 768);
  return screen.mode;
}

void ReadScreen(ScreenState& out) {
  std::lock_guard lock(screenLock);
  std::memcpy(&out, &screen, sizeof screen);
}

void ResetMachine() {
  BuildDefaultDac();
  {
    std::lock_guard lock(screenLock);
    screen = ScreenState{};
    screen.mode = Mode3;
    ClearText();
    std::memcpy(screen.dac, defaultDac, 768);
    dacWriteIndex = dacWriteComponent = dacReadIndex = dacReadComponent = 0;
  }
  {
    std::lock_guard lock(biosLock);
    biosQueue.clear();
    biosExtended = biosShift = false;
  }
  {
    std::lock_guard lock(heapLock);
    heapBlocks.clear();
    // The old arena is all or partly poisoned, and assign writes to it or frees it, so it is
    // unpoisoned first. Afterwards everything is poisoned until HeapGetMem hands it out. Pointers
    // to blocks from before the reset are no longer valid.
    if (!arena.empty()) Unpoison(arena.data(), arena.size());
    arena.assign(Paragraphs(CurrentBackend().ConventionalMemory()), 0);
    Poison(arena.data(), arena.size());
  }
  vector9.store(&BiosKeyboardHandler);
  keyboardPort.store(0);
  // Procedures still registered are dropped without being run.
  exitProcedures.clear();
  kit::ResetKit();
}

const uint8_t* DefaultDac() { return defaultDac; }

void RaiseKeyboardInterrupt(uint8_t scanCode) {
  {
    // The lock covers both the port and the handler, so a second key cannot replace the scan code
    // before the handler has read it. A handler must not call SetInterruptVector, which takes the
    // same non-recursive lock.
    std::lock_guard lock(interruptLock);
    keyboardPort.store(scanCode);
    if (InterruptHandler handler = vector9.load()) handler();
  }
  InterruptDone();
}

void RaiseTimerInterrupt(TickHandler handler) {
  {
    std::lock_guard lock(interruptLock);
    if (handler) handler();
  }
  InterruptDone();
}

uint64_t InterruptCount() { return interruptCount.load(); }

uint64_t EndOfInterruptCount() { return endOfInterrupts.load(); }

void WaitForInterruptSince(uint64_t& seen) {
  std::unique_lock lock(haltLock);
  // Returns at once if the count has moved since the caller last looked, so an interrupt that came
  // between two waits is not lost. Several such interrupts count as one wake-up.
  haltWake.wait(lock, [&] { return interruptCount.load() != seen; });
  seen = interruptCount.load();
}

// Raises the interrupt count although no handler ran; a bare notification would leave waiters
// asleep, because they test the count.
void WakeHalted() {
  InterruptDone();
}

void BiosKeyboardHandler() {
  const uint8_t code = PortIn(0x60);
  {
    std::lock_guard lock(biosLock);
    if (code == 0xE0) {
      biosExtended = true;
    } else {
      const bool extended = biosExtended;
      // The prefix applies to one following code, even a release, and is then spent.
      biosExtended = false;
      const uint8_t key = code & 0x7F;
      const bool down = code < 0x80;
      // Shift is tracked on press and release, and a prefixed 2Ah or 36h does not alter it. Other
      // releases queue nothing, and a key pressed while 16 words are waiting is dropped.
      if (!extended && (key == 0x2A || key == 0x36)) {
        biosShift = down;
      } else if (down && biosQueue.size() < 16) {
        biosQueue.push_back(BiosKeyWord(key, extended, biosShift));
      }
    }
  }
  PortOut(0x20, 0x20);
}

}  // namespace platform

using platform::CurrentBackend;
using platform::screen;
using platform::screenLock;

void SetVideoMode(uint8_t mode) {
  {
    std::lock_guard lock(screenLock);
    screen.mode = mode;
    // The count of presented pages is left alone, and the cursor goes home in either mode.
    std::memset(screen.frame, 0, sizeof screen.frame);
    platform::ClearText();
    std::memcpy(screen.dac, platform::defaultDac, 768);
    screen.cursorColumn = screen.cursorRow = 0;
    screen.cursorVisible = true;
  }
  CurrentBackend().Trace(mode == Mode13h ? "SetVideoMode 13h" : "SetVideoMode 3");
  CurrentBackend().ScreenChanged(false);
}

uint8_t CurrentVideoMode() {
  std::lock_guard lock(screenLock);
  return screen.mode;
}

void CopyToScreen(const uint8_t* source) {
  {
    std::lock_guard lock(screenLock);
    // Reads a full 64000 bytes from the source. The count rises under the same lock, so ReadScreen
    // sees a page together with its number.
    std::memcpy(screen.frame, source, ScreenBytes);
    ++screen.presents;
  }
  CurrentBackend().ScreenChanged(true);
}

void WriteTextCell(int column, int row, uint8_t character, uint8_t attribute) {
  // A position off the screen is ignored, whereas SetCursorPosition moves it to the nearest edge.
  if (column < 0 || column >= TextColumns || row < 0 || row >= TextRows) return;
  std::lock_guard lock(screenLock);
  const int cell = (row * TextColumns + column) * 2;
  screen.text[cell] = character;
  screen.text[cell + 1] = attribute;
}

void SetCursorPosition(int column, int row) {
  std::lock_guard lock(screenLock);
  screen.cursorColumn = column < 0 ? 0 : (column >= TextColumns ? TextColumns - 1 : column);
  screen.cursorRow = row < 0 ? 0 : (row >= TextRows ? TextRows - 1 : row);
}

void SetCursorVisible(bool visible) {
  std::lock_guard lock(screenLock);
  screen.cursorVisible = visible;
}

void PortOut(uint16_t port, uint8_t value) {
  using namespace platform;
  switch (port) {
    case 0x3C7: {  // DAC read index
      std::lock_guard lock(screenLock);
      dacReadIndex = value;
      dacReadComponent = 0;
      break;
    }
    case 0x3C8: {  // DAC write index: resets the component latch
      dacWriteIndex = value;
      dacWriteComponent = 0;
      break;
    }
    case 0x3C9: {  // DAC data: three 6-bit components, then the entry is written and the index moves on
      // The index and latch are the show thread's own; only the colour table is shared.
      dacLatch[dacWriteComponent] = value & 0x3F;
      if (++dacWriteComponent < 3) break;
      dacWriteComponent = 0;
      {
        std::lock_guard lock(screenLock);
        std::memcpy(&screen.dac[3 * dacWriteIndex], dacLatch, 3);
      }
      // The index is 8 bits wide, so entry 255 is followed by entry 0.
      ++dacWriteIndex;
      CurrentBackend().ScreenChanged(false);
      break;
    }
    case 0x20:
      // Only counted: delivery of the next interrupt does not wait for it.
      if (value == 0x20) endOfInterrupts.fetch_add(1);
      break;
    default:
      break;
  }
}

uint8_t PortIn(uint16_t port) {
  using namespace platform;
  switch (port) {
    case 0x60:
      // Reading does not use up the code; it stays until the next key replaces it.
      return keyboardPort.load();
    case 0x3C7: {  // DAC state: 3 after a read index write, 0 after a write index write
      std::lock_guard lock(screenLock);
      return 0;
    }
    case 0x3C8:
      return dacWriteIndex;
    case 0x3C9: {
      std::lock_guard lock(screenLock);
      // Reads have their own index and component, so they do not disturb a colour that is half
      // written.
      const uint8_t value = screen.dac[3 * dacReadIndex + dacReadComponent];
      if (++dacReadComponent == 3) {
        dacReadComponent = 0;
        ++dacReadIndex;
      }
      return value;
    }
    default:
      return 0xFF;
  }
}

InterruptHandler GetInterruptVector(uint8_t vector) {
  return vector == 9 ? platform::vector9.load() : nullptr;
}

void SetInterruptVector(uint8_t vector, InterruptHandler handler) {
  if (vector != 9) return;
  {
    // Waits for a running handler to finish. Once this call returns, the old handler is no longer
    // being run by an interrupt.
    std::lock_guard lock(platform::interruptLock);
    platform::vector9.store(handler);
  }
  CurrentBackend().Trace(handler == &platform::BiosKeyboardHandler ? "SetIntVec 9 bios" : "SetIntVec 9 show");
}

bool BiosKeyAvailable() {
  std::lock_guard lock(platform::biosLock);
  return !platform::biosQueue.empty();
}

uint16_t BiosReadKey() {
  CurrentBackend().AwaitingKey();
  for (;;) {
    {
      std::lock_guard lock(platform::biosLock);
      if (!platform::biosQueue.empty()) {
        const uint16_t key = platform::biosQueue.front();
        platform::biosQueue.pop_front();
        return key;
      }
    }
    // The queue's lock is released before halting, since the keyboard handler needs it to add a
    // key. Timer ticks and other wake-ups just lead to another look.
    WaitForInterrupt();
  }
}

void WaitForInterrupt() { CurrentBackend().Halt(); }

TimeOfDay GetTimeOfDay() { return CurrentBackend().Time(); }

std::string OwnProgramPath() {
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return {};
    // readlink cuts a long path without an error and adds no closing zero. A completely filled
    // buffer may therefore hold a cut path, and the call is repeated with twice the room.
    if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
}

void* HeapGetMem(size_t size) {
  using namespace platform;
  std::lock_guard lock(heapLock);
  const size_t need = Footprint(size);
  size_t at = 0;
  bool found = false;
  if (size > 0 && need <= arena.size()) {
    // The map is ordered by offset, and `at` is the end of the blocks passed so far, so each
    // difference is a gap. With 20 bytes at 0 and a block at 64, and no red zone, a request for 30
    // fits at 32, while one for 40 needs 48 and moves on.
    for (const auto& [offset, used] : heapBlocks) {
      if (offset - at >= need) break;
      at = offset + Footprint(used);
    }
    // Tests the space behind the last block. After an early break it holds as well, since the gap
    // found lies inside the arena.
    found = arena.size() - at >= need;
  }
  if (!found) {
    CurrentBackend().Trace("GetMem " + std::to_string(size) + " failed");
    return nullptr;
  }
  heapBlocks[at] = size;
  // Only the requested bytes are opened, so under AddressSanitizer the padding up to the next
  // paragraph stays guarded too.
  Unpoison(&arena[at], size);
  std::memset(&arena[at], 0, size);
  CurrentBackend().Trace("GetMem " + std::to_string(size));
  return &arena[at];
}

void HeapFreeMem(void* block, size_t size) {
  using namespace platform;
  std::lock_guard lock(heapLock);
  auto* p = static_cast<uint8_t*>(block);
  // Null and foreign pointers are ignored, as are pointers into the middle of a block and blocks
  // already freed. The caller's size is only traced; the recorded one is used.
  if (arena.empty() || p < arena.data() || p >= arena.data() + arena.size()) return;
  auto it = heapBlocks.find(static_cast<size_t>(p - arena.data()));
  if (it == heapBlocks.end()) return;
  Poison(p, it->second);
  heapBlocks.erase(it);
  CurrentBackend().Trace("FreeMem " + std::to_string(size));
}

bool platform::HeapBlockExtent(const void* pointer, uint8_t** start, size_t* size) {
  using namespace platform;
  std::lock_guard lock(heapLock);
  auto* p = static_cast<const uint8_t*>(pointer);
  if (arena.empty() || p < arena.data() || p >= arena.data() + arena.size()) return false;
  const size_t offset = static_cast<size_t>(p - arena.data());
  // Finds the first block beyond the pointer, so the one before it is the only candidate. For 20
  // bytes at 32, offset 51 is inside and 52 is not. On failure the results are left unwritten.
  auto it = heapBlocks.upper_bound(offset);
  if (it == heapBlocks.begin()) return false;
  --it;
  if (offset >= it->first + it->second) return false;
  *start = &arena[it->first];
  *size = it->second;
  return true;
}

void ConsoleWrite(std::string_view text) {
  std::string out;
  bool bell = false;
  {
    std::lock_guard lock(screenLock);
    for (char ch : text) out += platform::ConsoleByte(static_cast<uint8_t>(ch), bell);
  }
  // However many bell characters the text holds, the bell sounds once a call.
  if (bell) CurrentBackend().Bell();
  CurrentBackend().StandardOutput(out);
  CurrentBackend().ScreenChanged(false);
}

bool CoprocessorPresent() { return CurrentBackend().Coprocessor(); }

void AddExitProcedure(ExitProcedure procedure) { platform::exitProcedures.push_back(procedure); }

void ExitProgram(int code) {
  while (!platform::exitProcedures.empty()) {
    ExitProcedure procedure = platform::exitProcedures.back();
    // Taken off the list before it runs, so a procedure that itself calls ExitProgram goes on with
    // the remaining ones and is not run again.
    platform::exitProcedures.pop_back();
    procedure();
  }
  CurrentBackend().ProgramEnding(code);
  // Ends by unwinding the stack, so destructors run on the way; a catch-all handler in between
  // must pass this exception on.
  throw platform::ProgramEnd{code};
}

}  // namespace retrace
