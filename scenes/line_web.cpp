// Scene 1: 39 wandering nodes joined by 38 wobbling glow lines over the noise backdrop, and
// the green ramp pulsing on the song's beat.
#include "scenes/line_web.hpp"

#include "music/sound.hpp"
#include "render/glow.hpp"
#include "render/pages.hpp"
#include "runtime/random.hpp"
#include "scenes/scene.hpp"

namespace retrace {

LineNode* LineWeb = nullptr;

namespace {

LineNode& Node(int i) { return LineWeb[i - 1]; }

// One unit step toward the target, rows first, each axis seeing its own new value.
void StepNode(LineNode& n) {
  if (n.Y > n.TargetY) --n.Y;
  if (n.Y < n.TargetY) ++n.Y;
  if (n.X > n.TargetX) --n.X;
  if (n.X < n.TargetX) ++n.X;
}

void Retarget(LineNode& n) {
  if (n.X == n.TargetX) n.TargetX = RandomBelow(PageWidth);
  if (n.Y == n.TargetY) n.TargetY = RandomBelow(PageHeight);
}

}  // namespace

void BuildBackdrop() {
  for (int row = 0; row < PageHeight; ++row)
    for (int column = 0; column < 319; ++column) {
      uint8_t& b = BackdropPage[row * PageWidth + column];
      b = static_cast<uint8_t>(b - RandomBelow(16));
    }
}

void InitLineWeb() {
  for (int i = 1; i <= LineNodeCount; ++i) {
    LineNode& n = Node(i);
    n.X = 160;
    n.Y = 100;
    n.TargetX = RandomBelow(PageWidth);
    n.TargetY = static_cast<int16_t>(RandomBelow(100) + 50);
    n.Phase = 1;
  }
}

void DrawLineWeb() {
  for (int i = 1; i <= 38; ++i) {
    LineNode& a = Node(i);
    LineNode& b = Node(i + 1);
    WobbleLine(a.X, a.Y, b.X, b.Y, a.Phase, WorkPage);
    a.Phase = a.Phase >= 400 ? 1 : static_cast<int16_t>(a.Phase + 1);
    b.Phase = b.Phase >= 399 ? 1 : static_cast<int16_t>(b.Phase + 2);
    StepNode(a);
    StepNode(b);
    Retarget(b);
    Retarget(a);
  }
}

void EnterLineWebScene() {
  FadeLevel = 63;
  CaptionStep = 1;
  LastPosition = 0;
}

void DrawLineWebFrame() {
  DrawLineWeb();
  // The old caption stays above the new one for the first 16 rows of positions 1 and 2.
  if (CaptionStep != 1 && SongRow() < 16 && SongPosition() < 3)
    DrawCaption(static_cast<int16_t>(CaptionStep - 1), 50, static_cast<int16_t>(40 + 20 * CaptionStep));
  DrawCaption(CaptionStep, 50, static_cast<int16_t>(60 + 20 * CaptionStep));
  UpdateBeatPulse();
}

void UpdateBeatPulse() {
  // The beat: channel 6 has an entry in the row being heard.
  if (PlayerInfoRef && PlayerInfoRef->Channels[6].Flags != 0) FadeLevel = 62;
  if (FadeLevel != 63 && FadeLevel != 0) {
    FadeLevel = static_cast<int16_t>(FadeLevel - 2);
  } else {
    FadeLevel = 63;
    SetPaletteRangeScaled(63, 192, 255, Palette);
  }
}

void ApplyBeatPulse() {
  if (FadeLevel < 63) SetPaletteRangeScaled(FadeLevel, 192, 255, Palette);
}

void ReturnToBackdrop() { CopyPage(BackdropPage, WorkPage); }

}  // namespace retrace
