/*
 * Takes over interrupt 9 and turns scan codes into a table of keys held down. KeyboardInstall
 * saves the old vector for KeyboardRestore, and KeyboardInstalled makes a repeated call of either
 * do nothing. The exit procedure registered by KeyboardUnitStart restores the vector too.
 */
#include "app/keyboard.hpp"

namespace retrace {

std::atomic<uint8_t> KeyState[129];
std::atomic<uint8_t> LastScanCode{0};
bool KeyboardInstalled = false;
InterruptHandler SavedKeyboardVector = nullptr;

namespace {

// Puts the previous handler back on every way out of the program.
void KeyboardExit() { KeyboardRestore(); }

}  // namespace

void KeyboardUnitStart() {
  KeyboardInstalled = false;
  AddExitProcedure(&KeyboardExit);
}

void KeyboardInstall() {
  if (KeyboardInstalled) return;
  for (auto& entry : KeyState) entry.store(0);
  SavedKeyboardVector = GetInterruptVector(9);
  SetInterruptVector(9, &KeyboardHandler);
  KeyboardInstalled = true;
}

void KeyboardRestore() {
  if (!KeyboardInstalled) return;
  SetInterruptVector(9, SavedKeyboardVector);
  KeyboardInstalled = false;
}

void KeyboardHandler() {
  const uint8_t code = PortIn(0x60);
  LastScanCode.store(code);
  // Bit 7 marks a release: Esc sends 01h when pressed, setting entry 1, and 81h when let go,
  // clearing entry 81h - 80h = 1.
  if (code < 0x80)
    KeyState[code].store(1);
  else
    KeyState[code - 0x80].store(0);
  // Tells the interrupt controller this interrupt is done; without it no further key would arrive.
  PortOut(0x20, 0x20);
}

}  // namespace retrace
