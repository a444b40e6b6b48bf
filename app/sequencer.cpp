// The scene sequencer.
#include "app/sequencer.hpp"

namespace retrace {

int16_t CaptionStep = 1;
uint16_t LastPosition = 0;
int16_t SceneNumber = 0;
PlayerInfo* PlayerInfoRef = nullptr;

}  // namespace retrace
