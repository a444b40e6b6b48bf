// The scene sequencer: the four scenes in order, each until the song reaches its limit
// position or Esc is pressed, with captions, counters and scene 2's end fade.
#include "app/sequencer.hpp"

#include "app/frame_pacing.hpp"
#include "app/keyboard.hpp"
#include "render/glow.hpp"
#include "render/pages.hpp"
#include "render/text.hpp"
#include "scenes/dot_object.hpp"
#include "scenes/line_web.hpp"
#include "scenes/picture.hpp"
#include "scenes/stretched_picture.hpp"

namespace retrace {

int16_t CaptionStep = 1;
uint16_t LastPosition = 0;
int16_t SceneNumber = 0;
PlayerInfo* PlayerInfoRef = nullptr;

namespace {

uint16_t Position() { return PlayerInfoRef ? PlayerInfoRef->Position : 0; }
uint16_t Row() { return PlayerInfoRef ? PlayerInfoRef->Row : 0; }

// Both tests before each frame, Esc first.
bool SceneGoesOn(uint16_t limit) { return KeyState[EscKey].load() == 0 && Position() < limit; }

void Caption(int entry, int16_t x, int16_t y) { DrawText(x, y, 1, WorkPage, CaptionTable[entry - 1].data()); }

void RunLineWebScene() {
  SceneNumber = 1;
  FadeLevel = 63;
  CaptionStep = 1;
  LastPosition = 0;
  while (SceneGoesOn(4)) {
    DrawLineWeb();
    // The old caption stays above the new one for the first 16 rows of positions 1 and 2.
    if (CaptionStep != 1 && Row() < 16 && Position() < 3)
      Caption(CaptionStep - 1, 50, static_cast<int16_t>(40 + 20 * CaptionStep));
    Caption(CaptionStep, 50, static_cast<int16_t>(60 + 20 * CaptionStep));
    UpdateBeatPulse();
    FinishFrame(1);
  }
}

void RunPictureScene() {
  SceneNumber = 2;
  KeyState[EscKey].store(0);
  LoadPicture();
  SetPaletteScaled(63, Palette);
  CaptionStep = 1;
  LastPosition = 4;
  WobbleIndex = 1;
  SwayIndex = 100;
  FadeLevel = 63;
  while (SceneGoesOn(8)) {
    CopyPage(BackdropPage, WorkPage);
    DrawSwayingPicture();
    Caption(CaptionStep + 3, 50, static_cast<int16_t>(60 + 20 * CaptionStep));
    DrawLightning();
    FinishFrame(2);
    WobbleIndex = WobbleIndex >= 400 ? 1 : static_cast<int16_t>(WobbleIndex + 1);
    SwayIndex = SwayIndex >= 397 ? 1 : static_cast<int16_t>(SwayIndex + 3);
    if (Row() > 50 && Position() == 7) {
      FadeLevel = static_cast<int16_t>(FadeLevel - 1);
      SetPaletteScaled(FadeLevel, Palette);
    }
  }
}

void RunDotObjectScene() {
  SceneNumber = 3;
  KeyState[EscKey].store(0);
  SetPaletteScaled(63, Palette);
  CaptionStep = 1;
  LastPosition = 8;
  DotAngle = 1;
  CentreX = 200;
  CentreY = 120;
  DepthOffset = -400;
  while (SceneGoesOn(12)) {
    CopyPage(BackdropPage, WorkPage);
    RotateDotObject(DotAngle, DotAngle, DotAngle, 1);
    ProjectDotObject(WorkPage);
    Caption(CaptionStep + 6, 0, static_cast<int16_t>(20 * CaptionStep));
    FinishFrame(3);
    DotAngle = DotAngle >= 360 ? 1 : static_cast<int16_t>(DotAngle + 1);
  }
}

void RunStretchedPictureScene() {
  SceneNumber = 4;
  KeyState[EscKey].store(0);
  LoadPicture();
  CaptionStep = 1;
  WobbleIndex = 1;
  FadeLevel = 63;
  while (SceneGoesOn(16)) {
    CopyPage(BackdropPage, WorkPage);
    BuildRowMap();
    DrawStretchedPicture();
    Caption(CaptionStep + 9, 160, static_cast<int16_t>(50 + 25 * CaptionStep));
    FinishFrame(4);
    WobbleIndex = WobbleIndex >= 399 ? 1 : static_cast<int16_t>(WobbleIndex + 2);
    // The show fades out as scene 2 does, over the last rows of its last position.
    if (Row() > 50 && Position() == 15) {
      FadeLevel = static_cast<int16_t>(FadeLevel - 1);
      SetPaletteScaled(FadeLevel, Palette);
    }
  }
}

}  // namespace

void FinishFrame(int16_t scene) {
  WaitFrame();
  if (scene == 1) ApplyBeatPulse();
  PresentPage(WorkPage);
  if (scene == 1) CopyPage(BackdropPage, WorkPage);
  SongInfo(&PlayerInfoRef);
  const int16_t cap = scene == 4 ? 4 : 3;
  if (Position() != LastPosition && CaptionStep < cap) CaptionStep = static_cast<int16_t>(CaptionStep + 1);
  LastPosition = Position();
}

void RunScenes() {
  RunLineWebScene();
  RunPictureScene();
  RunDotObjectScene();
  RunStretchedPictureScene();
  SceneNumber = 0;
}

}  // namespace retrace
