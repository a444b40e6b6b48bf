// Console output as DOS does it: code page 437 text onto the text screen at the cursor,
// carriage return, line feed with scrolling, backspace, and the bell; the same text goes to
// the host's standard output as UTF-8.
#include <string>

#include "platform/monitor/cp437.hpp"
#include "platform/pc/ports.hpp"
#include "platform/pc/video.hpp"
#include "platform/machine.hpp"

namespace retrace {
namespace platform {
namespace {

// Puts one console byte on the text screen (the caller holds screenLock); returns what goes
// to standard output.
std::string ConsoleByte(uint8_t ch, bool& bell) {
  switch (ch) {
    case 7:
      bell = true;
      return "\a";
    case 8:
      if (screen.cursorColumn > 0) --screen.cursorColumn;
      return "\b";
    case 10:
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
  if (screen.mode == Mode3) {
    const int cell = (screen.cursorRow * TextColumns + screen.cursorColumn) * 2;
    screen.text[cell] = ch;
    // DOS console output keeps the cell's attribute.
  }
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

}  // namespace

}  // namespace platform

void ConsoleWrite(std::string_view text) {
  using namespace platform;
  std::string out;
  bool bell = false;
  FlushDacWrites();
  {
    std::lock_guard lock(screenLock);
    for (char ch : text) out += ConsoleByte(static_cast<uint8_t>(ch), bell);
  }
  if (bell) CurrentBackend().Bell();
  CurrentBackend().StandardOutput(out);
  CurrentBackend().ScreenChanged(false);
}

}  // namespace retrace
