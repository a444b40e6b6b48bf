// The BIOS keyboard: set-1 scan codes from port 60h become key words (scan code << 8 |
// character) in a 16-word queue that BiosReadKey takes from.
#include "platform/pc/bios_keyboard.hpp"

#include <deque>
#include <mutex>

#include "platform/machine.hpp"
#include "platform/pc/ports.hpp"
#include "platform/pc.hpp"

namespace retrace {
namespace platform {
namespace {

// The queue (16 words, as in the BIOS data area) and the E0h prefix and shift state.
std::mutex biosLock;
std::deque<uint16_t> biosQueue;
bool biosExtended = false;
bool biosShift = false;

uint16_t BiosKeyWord(uint8_t code, bool extended, bool shift) {
  // Characters of the main block for the set-1 make codes, unshifted and shifted.
  static const char plain[0x3B] = "\0\x1b"
                                  "1234567890-=\b\tqwertyuiop[]\r\0asdfghjkl;'`\0\\zxcvbnm,./\0*\0 ";
  static const char shifted[0x3B] = "\0\x1b"
                                    "!@#$%^&*()_+\b\tQWERTYUIOP{}\r\0ASDFGHJKL:\"~\0|ZXCVBNM<>?\0*\0 ";
  uint8_t ch = 0;
  if (!extended && code < 0x3A) ch = static_cast<uint8_t>(shift ? shifted[code] : plain[code]);
  if (extended && code == ScanEnter) ch = '\r';
  if (extended && ch == 0) return static_cast<uint16_t>(code << 8 | ScanExtended);
  return static_cast<uint16_t>(code << 8 | ch);
}

}  // namespace

void ResetBiosKeyboard() {
  std::lock_guard lock(biosLock);
  biosQueue.clear();
  biosExtended = biosShift = false;
}

void BiosKeyboardHandler() {
  const uint8_t code = PortIn(0x60);
  {
    std::lock_guard lock(biosLock);
    if (code == ScanExtended) {
      biosExtended = true;
    } else {
      const bool extended = biosExtended;
      biosExtended = false;
      const uint8_t key = code & static_cast<uint8_t>(~ScanBreak);
      const bool down = (code & ScanBreak) == 0;
      if (!extended && (key == ScanLeftShift || key == ScanRightShift)) {
        biosShift = down;
      } else if (down && biosQueue.size() < 16) {
        biosQueue.push_back(BiosKeyWord(key, extended, biosShift));
      }
    }
  }
  PortOut(0x20, 0x20);
}

}  // namespace platform

bool BiosKeyAvailable() {
  std::lock_guard lock(platform::biosLock);
  return !platform::biosQueue.empty();
}

uint16_t BiosReadKey() {
  platform::FlushDacWrites();
  platform::CurrentBackend().AwaitingKey();
  for (;;) {
    {
      std::lock_guard lock(platform::biosLock);
      if (!platform::biosQueue.empty()) {
        const uint16_t key = platform::biosQueue.front();
        platform::biosQueue.pop_front();
        return key;
      }
    }
    WaitForInterrupt();
  }
}

}  // namespace retrace
