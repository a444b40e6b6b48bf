// What every scene shares: the caption step and the position it last saw, and the caption
// drawn into WorkPage. Each scene's file holds its entry values, its frame drawing and its
// counter advance; the sequencer runs them in order.
#pragma once

#include <cstdint>

namespace retrace {

// 1 when a scene starts; grows at a frame end that sees a new song position, up to the
// scene's cap. It selects the scene's caption.
extern int16_t CaptionStep;
// The song position seen at the previous frame end.
extern uint16_t LastPosition;

// CaptionTable entry `entry` (1..13) in colour 1 at (x, y) into WorkPage.
void DrawCaption(int16_t entry, int16_t x, int16_t y);

}  // namespace retrace
