// Keyboard state: the program's own interrupt 9 handler keeps which keys are down.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/pc.hpp"

namespace retrace {

constexpr int EscKey = 1;

// Entry c is 1 while the key with scan code c is down; 129 entries, 0..128.
extern std::atomic<uint8_t> KeyState[129];
extern std::atomic<uint8_t> LastScanCode;
extern bool KeyboardInstalled;
extern InterruptHandler SavedKeyboardVector;

void KeyboardUnitStart();
void KeyboardInstall();
void KeyboardRestore();
void KeyboardHandler();

}  // namespace retrace
