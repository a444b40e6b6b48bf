// Power-on of the PC alone (PowerOn in machine.hpp also resets the sound card).
#pragma once

namespace retrace::platform {

void ResetPc();

}  // namespace retrace::platform
