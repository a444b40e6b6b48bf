// What every scene shares, and the table of the four scenes: the caption step and the position
// it last saw, the fade level, the caption drawn into WorkPage. Each scene's file holds its
// entry values, its frame drawing and its counter advance; the sequencer walks the table.
#pragma once

#include <cstdint>

namespace retrace {

// 1 when a scene starts; grows at a frame end that sees a new song position, up to the
// scene's cap. It selects the scene's caption.
extern int16_t CaptionStep;
// The song position seen at the previous frame end.
extern uint16_t LastPosition;
// The palette level of scene 1's beat pulse and of the end fades of scenes 2 and 4; any
// level outside 0..63 is sent as black.
extern int16_t FadeLevel;

// CaptionTable entry `entry` (1..13) in colour 1 at (x, y) into WorkPage.
void DrawCaption(int16_t entry, int16_t x, int16_t y);
// At a frame end: CaptionStep moves on when the song position changed (either way), while it
// is below `cap`; LastPosition takes the position.
void AdvanceCaptionStep(int16_t cap);

// What the sequencer runs of a scene.
struct Scene {
  void (*Enter)();      // its entry values
  void (*DrawFrame)();  // the drawing of one frame, its caption included
  void (*Advance)();    // after the frame end: the counter advances and the end fade; null: none
  uint16_t End;         // the scene runs while the song position is below this
  int16_t CaptionCap;   // the largest CaptionStep
  // At the frame end, before and after the page goes to the screen; null: nothing. Scene 1
  // uploads its beat pulse before, and copies the backdrop back into WorkPage after (the other
  // scenes copy it as their first drawing step).
  void (*BeforePresent)();
  void (*AfterPresent)();
};

constexpr int16_t SceneCount = 4;
// Scene k (1..4) is Scenes[k - 1], in the order they run.
extern const Scene Scenes[SceneCount];

}  // namespace retrace
