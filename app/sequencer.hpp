// The scene sequencer: four scenes, each until the song reaches its last position or Esc.
#pragma once

#include <cstdint>

#include "platform/soundkit.hpp"

namespace retrace {

extern int16_t CaptionStep;
extern uint16_t LastPosition;
// The scene being run, 1..4; 0 outside the scenes.
extern int16_t SceneNumber;
// The player's status as the last SongInfo left it.
extern PlayerInfo* PlayerInfoRef;

void RunScenes();
void FinishFrame(int16_t scene);

}  // namespace retrace
