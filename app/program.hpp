// The program run: start-up, the scenes, shutdown and the credits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace retrace {

// One display frame as the kit measured it, handed to SyncStart.
extern uint16_t FrameTicks;
// The playable module (the loaded ModuleImage), from SetUpSound until ShutDownSound.
extern uint8_t* Module;

void ProgramMain();
void SetUpSound();
void ShutDownSound();
void ShowCredits();

// The run-time heap: a request that cannot be met ends the run with runtime error 203.
void* GetMem(size_t size);
void FreeMem(void* block, size_t size);
[[noreturn]] void RunError(int code);

}  // namespace retrace
