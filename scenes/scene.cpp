// What every scene shares: caption step, last position, the caption drawing.
#include "scenes/scene.hpp"

#include "render/pages.hpp"
#include "render/text.hpp"

namespace retrace {

int16_t CaptionStep = 1;
uint16_t LastPosition = 0;

void DrawCaption(int16_t entry, int16_t x, int16_t y) { DrawText(x, y, 1, WorkPage, CaptionTable[entry - 1].data()); }

}  // namespace retrace
