// The video BIOS (modes 13h and 3), the mode 13h frame buffer, text cells, the cursor and
// the adapter's default colour table.
#include "platform/pc/video.hpp"

#include <cstring>

#include "platform/backend.hpp"
#include "platform/pc/ports.hpp"

namespace retrace {
namespace platform {

// Holds the one screen state that the program draws into and readers copy out of, with screenLock
// guarding it. Functions that read or replace the colour table first call FlushDacWrites, so
// palette entries still waiting on the calling thread take effect in order. That call takes
// screenLock itself, and the mutex is not recursive, so it must come before the lock. Mode changes
// and frame copies notify the back end after releasing the lock.
std::mutex screenLock;
ScreenState screen;

namespace {

// Filled by ResetVideo and copied into the screen there and at each mode change; all black until
// then.
uint8_t defaultDac[768];

// Fills the table in order through the running index e: 16 text colours, 16 greys and 3 × 3 × 24 =
// 216 hues make 248, which leaves 8 for the black tail.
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
      // The lowest component of a hue rises with the saturation index, making it paler. For hi =
      // 63 the three values are 0, 14 and 35.
      const int lo = hi * saturation * 2 / 9 + (saturation == 2 ? hi / 9 : 0);
      // 24 hues: blue → magenta → red → yellow → green → cyan → blue, 4 steps per edge.
      for (int h = 0; h < 24; ++h) {
        const int edge = h / 4, step = h % 4;
        // One component ramps while the others hold. With lo = 0 and hi = 63, up runs 0, 15, 31,
        // 47 and down 63, 48, 32, 16; the end value comes from the first step of the next edge.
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

}  // namespace

// Takes no lock: the caller must hold screenLock, as for ScrollText. Each cell is a character byte
// followed by its attribute byte.
void ClearText() {
  for (int i = 0; i < TextColumns * TextRows; ++i) {
    screen.text[2 * i] = ' ';
    screen.text[2 * i + 1] = 0x07;
  }
}

void ScrollText() {
  // Source and destination overlap by all but one row, so this has to be memmove rather than
  // memcpy.
  std::memmove(screen.text, screen.text + TextColumns * 2, (TextRows - 1) * TextColumns * 2);
  for (int c = 0; c < TextColumns; ++c) {
    screen.text[((TextRows - 1) * TextColumns + c) * 2] = ' ';
    screen.text[((TextRows - 1) * TextColumns + c) * 2 + 1] = 0x07;
  }
}

void ResetVideo() {
  BuildDefaultDac();
  std::lock_guard lock(screenLock);
  screen = ScreenState{};
  screen.mode = Mode3;
  ClearText();
  std::memcpy(screen.dac, defaultDac, 768);
}

const uint8_t* DefaultDac() { return defaultDac; }

// Returns the mode read under the same lock as the colours, so the two belong to the same moment.
uint8_t ReadDac(uint8_t* dac) {
  FlushDacWrites();
  std::lock_guard lock(screenLock);
  std::memcpy(dac, screen.dac, 768);
  return screen.mode;
}

// Reads into a local table first, so the frame's own colours stay untouched when the mode is not
// 13h.
bool RefreshFrameDac(ScreenState& frame) {
  uint8_t dac[768];
  if (ReadDac(dac) != Mode13h) return false;
  std::memcpy(frame.dac, dac, 768);
  return true;
}

void ReadScreen(ScreenState& out) {
  FlushDacWrites();
  std::lock_guard lock(screenLock);
  std::memcpy(&out, &screen, sizeof screen);
}

}  // namespace platform

using platform::CurrentBackend;
using platform::screen;
using platform::screenLock;

// Flushing first keeps earlier palette writes from landing on top of the default colours later.
// Frame, text, colours and cursor then change under one lock, so no reader holding it sees a
// half-switched screen.
void SetVideoMode(uint8_t mode) {
  platform::FlushDacWrites();
  {
    std::lock_guard lock(screenLock);
    screen.mode = mode;
    std::memset(screen.frame, 0, sizeof screen.frame);
    platform::ClearText();
    std::memcpy(screen.dac, platform::defaultDac, 768);
    screen.cursorColumn = screen.cursorRow = 0;
    screen.cursorVisible = true;
  }
  platform::CurrentObserver().Trace(mode == Mode13h ? "SetVideoMode 13h" : "SetVideoMode 3");
  CurrentBackend().ScreenChanged(false);
}

uint8_t CurrentVideoMode() {
  platform::FlushDacWrites();
  std::lock_guard lock(screenLock);
  return screen.mode;
}

// The source must hold at least ScreenBytes bytes. The presents count rises under the same lock as
// the copy, so a reader can tell a new frame from one it has already seen.
void CopyToScreen(const uint8_t* source) {
  platform::FlushDacWrites();
  {
    std::lock_guard lock(screenLock);
    std::memcpy(screen.frame, source, ScreenBytes);
    ++screen.presents;
  }
  CurrentBackend().ScreenChanged(true);
}

// A position off the screen is ignored, whereas SetCursorPosition moves it to the nearest edge.
void WriteTextCell(int column, int row, uint8_t character, uint8_t attribute) {
  if (column < 0 || column >= TextColumns || row < 0 || row >= TextRows) return;
  std::lock_guard lock(screenLock);
  const int cell = (row * TextColumns + column) * 2;
  screen.text[cell] = character;
  screen.text[cell + 1] = attribute;
}

void SetCursorPosition(int column, int row) {
  std::lock_guard lock(screenLock);
  // Clamping keeps the cursor on a real cell, which ConsoleWrite relies on when it turns row and
  // column into an index into the text.
  screen.cursorColumn = column < 0 ? 0 : (column >= TextColumns ? TextColumns - 1 : column);
  screen.cursorRow = row < 0 ? 0 : (row >= TextRows ? TextRows - 1 : row);
}

void SetCursorVisible(bool visible) {
  std::lock_guard lock(screenLock);
  screen.cursorVisible = visible;
}

}  // namespace retrace
