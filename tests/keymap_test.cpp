// Host keys (USB HID usage codes) to PC set-1 scan codes.
#include <gtest/gtest.h>

#include "platform/keyboard/keymap.hpp"

namespace {

TEST(Keymap, HidUsagesGiveSet1Codes) {
  struct Case {
    int hid;
    uint8_t code;
    bool extended;
  } cases[] = {
      {41, 0x01, false},  // Esc
      {40, 0x1C, false},  // Enter
      {30, 0x02, false},  // 1
      {39, 0x0B, false},  // 0
      {4, 0x1E, false},   // A
      {29, 0x2C, false},  // Z
      {44, 0x39, false},  // Space
      {58, 0x3B, false},  // F1
      {67, 0x44, false},  // F10
      {68, 0x57, false},  // F11
      {69, 0x58, false},  // F12
      {224, 0x1D, false},  // Left Ctrl
      {226, 0x38, false},  // Left Alt
      {228, 0x1D, true},   // Right Ctrl
      {82, 0x48, true},    // Up
      {81, 0x50, true},    // Down
      {80, 0x4B, true},    // Left
      {79, 0x4D, true},    // Right
      {88, 0x1C, true},    // keypad Enter
      {0, 0, false},       // no key
      {300, 0, false},     // not on a PC keyboard
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hid);
    const auto s = retrace::platform::HidToSet1(c.hid);
    EXPECT_EQ(s.code, c.code);
    EXPECT_EQ(s.extended, c.extended);
  }
}

}  // namespace
