// The interrupt controller and vector 9, shared with the ports (60h, 20h).
#pragma once

#include <atomic>
#include <cstdint>

namespace retrace::platform {

// The byte the keyboard controller holds at port 60h.
extern std::atomic<uint8_t> keyboardPort;
// Times 20h was written to port 20h.
extern std::atomic<uint64_t> endOfInterrupts;

// Power-on: the BIOS's keyboard handler on vector 9, the port empty.
void ResetInterrupts();

}  // namespace retrace::platform
