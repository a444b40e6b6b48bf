// The I/O ports the show and the kit use: the DAC (3C7h-3C9h), the keyboard controller
// (60h) and the interrupt controller (20h).
#pragma once

namespace retrace::platform {

// Power-on: DAC read and write indexes at 0, no component latched.
void ResetPorts();

}  // namespace retrace::platform
