// The BIOS's keyboard handler and its queue of key words (int 16h).
#pragma once

namespace retrace::platform {

// Installed on vector 9 at power-on: reads port 60h, queues key words, ends the interrupt.
void BiosKeyboardHandler();

// Power-on: the queue empty, no prefix or shift pending.
void ResetBiosKeyboard();

}  // namespace retrace::platform
