// Scene 1: the line web over the noise backdrop, with the beat pulse on the green ramp.
#pragma once

#include <cstdint>

#include "scenes/scene.hpp"

namespace retrace {

struct LineNode {
  int16_t X;
  int16_t Y;
  int16_t TargetX;
  int16_t TargetY;
  int16_t Phase;
};

constexpr int LineNodeCount = 40;
// Records 1..40; record i is LineWeb[i - 1].
extern LineNode* LineWeb;

// The scene runs while the song position is below this.
constexpr uint16_t LineWebSceneEnd = 4;

void BuildBackdrop();
void InitLineWeb();
void DrawLineWeb();
void UpdateBeatPulse();
void EnterLineWebScene();
// The line web, the captions, the beat pulse's next level.
void DrawLineWebFrame();
// At the frame end: the beat pulse's upload before the page goes to the screen, and the
// backdrop back into WorkPage after it, for the next frame to draw on.
void ApplyBeatPulse();
void ReturnToBackdrop();

}  // namespace retrace
