#include "platform/keyboard/keymap.hpp"

namespace retrace::platform {

ScanCode HidToSet1(int hid) {
  // Letters a..z are HID 4..29.
  static const uint8_t letters[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                      0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                      0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
  if (hid >= 4 && hid <= 29) return {letters[hid - 4], false};
  if (hid >= 30 && hid <= 39) return {static_cast<uint8_t>(0x02 + (hid - 30)), false};  // 1..9, 0
  if (hid >= 58 && hid <= 67) return {static_cast<uint8_t>(0x3B + (hid - 58)), false};  // F1..F10
  switch (hid) {
    case 40: return {0x1C, false};  // Enter
    case 41: return {0x01, false};  // Esc
    case 42: return {0x0E, false};  // Backspace
    case 43: return {0x0F, false};  // Tab
    case 44: return {0x39, false};  // Space
    case 45: return {0x0C, false};  // -
    case 46: return {0x0D, false};  // =
    case 47: return {0x1A, false};  // [
    case 48: return {0x1B, false};  // ]
    case 49: return {0x2B, false};  // backslash
    case 51: return {0x27, false};  // ;
    case 52: return {0x28, false};  // '
    case 53: return {0x29, false};  // `
    case 54: return {0x33, false};  // ,
    case 55: return {0x34, false};  // .
    case 56: return {0x35, false};  // /
    case 57: return {0x3A, false};  // Caps Lock
    case 68: return {0x57, false};  // F11
    case 69: return {0x58, false};  // F12
    case 71: return {0x46, false};  // Scroll Lock
    case 73: return {0x52, true};   // Insert
    case 74: return {0x47, true};   // Home
    case 75: return {0x49, true};   // Page Up
    case 76: return {0x53, true};   // Delete
    case 77: return {0x4F, true};   // End
    case 78: return {0x51, true};   // Page Down
    case 79: return {0x4D, true};   // Right
    case 80: return {0x4B, true};   // Left
    case 81: return {0x50, true};   // Down
    case 82: return {0x48, true};   // Up
    case 83: return {0x45, false};  // Num Lock
    case 84: return {0x35, true};   // keypad /
    case 85: return {0x37, false};  // keypad *
    case 86: return {0x4A, false};  // keypad -
    case 87: return {0x4E, false};  // keypad +
    case 88: return {0x1C, true};   // keypad Enter
    case 89: return {0x4F, false};  // keypad 1
    case 90: return {0x50, false};
    case 91: return {0x51, false};
    case 92: return {0x4B, false};
    case 93: return {0x4C, false};
    case 94: return {0x4D, false};
    case 95: return {0x47, false};
    case 96: return {0x48, false};
    case 97: return {0x49, false};  // keypad 9
    case 98: return {0x52, false};  // keypad 0
    case 99: return {0x53, false};  // keypad .
    case 100: return {0x56, false};  // the key left of Z on ISO keyboards
    case 224: return {0x1D, false};  // Left Ctrl
    case 225: return {0x2A, false};  // Left Shift
    case 226: return {0x38, false};  // Left Alt
    case 227: return {0x5B, true};   // Left GUI
    case 228: return {0x1D, true};   // Right Ctrl
    case 229: return {0x36, false};  // Right Shift
    case 230: return {0x38, true};   // Right Alt
    case 231: return {0x5C, true};   // Right GUI
    default: return {0, false};
  }
}

void RaiseHostKey(int hidUsage, bool down) {
  const ScanCode code = HidToSet1(hidUsage);
  if (code.code == 0) return;
  if (code.extended) RaiseKeyboardInterrupt(ScanExtended);
  RaiseKeyboardInterrupt(ScanMakeOrBreak(code.code, down));
}

}  // namespace retrace::platform
