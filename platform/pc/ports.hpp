// The I/O ports the show and the kit use: the DAC (3C7h-3C9h), the keyboard controller
// (60h) and the interrupt controller (20h).
#pragma once

namespace retrace::platform {

// Power-on: DAC read and write indexes at 0, no component latched.
void ResetPorts();

// The palette entries this thread wrote since its last flush go into the shared colour table
// together, followed by one ScreenChanged; nothing when there are none. Called before the
// screen is read, copied to or changed, and before every halt and key wait.
void FlushDacWrites();

}  // namespace retrace::platform
