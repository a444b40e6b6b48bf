// The show's side of the sound kit: set-up before the scenes, shutdown after them, the
// module being played and the player's status.
#pragma once

#include <cstdint>

#include "platform/soundkit.hpp"

namespace retrace {

// One display frame as the kit measured it, handed to SyncStart.
extern uint16_t FrameTicks;
// The playable module (the loaded ModuleImage), from SetUpSound until ShutDownSound.
extern uint8_t* Module;
// The player's status as the last SongInfo left it.
extern PlayerInfo* PlayerInfoRef;

// A nonzero kit code ends the run through SoundError.
void SoundCheck(uint16_t code);
void SetUpSound();
void ShutDownSound();

// Position and Row of the last SongInfo (0 before the first).
uint16_t SongPosition();
uint16_t SongRow();

}  // namespace retrace
