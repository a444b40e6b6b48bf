// The scene sequencer: the four scenes in order, each until the song reaches its limit
// position or Esc is pressed. What a scene sets, draws and advances is in its own file.
#include "app/sequencer.hpp"

#include "app/frame_pacing.hpp"
#include "app/keyboard.hpp"
#include "music/sound.hpp"
#include "render/pages.hpp"
#include "scenes/dot_object.hpp"
#include "scenes/line_web.hpp"
#include "scenes/picture.hpp"
#include "scenes/scene.hpp"
#include "scenes/stretched_picture.hpp"

namespace retrace {

int16_t SceneNumber = 0;

namespace {

constexpr uint16_t SceneEnd[4] = {LineWebSceneEnd, PictureSceneEnd, DotObjectSceneEnd, StretchedPictureSceneEnd};

// Both tests before each frame, Esc first.
bool SceneGoesOn(uint16_t limit) { return KeyState[EscKey].load() == 0 && SongPosition() < limit; }

}  // namespace

void EnterScene(int16_t scene) {
  switch (scene) {
    case 1: EnterLineWebScene(); break;
    case 2: EnterPictureScene(); break;
    case 3: EnterDotObjectScene(); break;
    default: EnterStretchedPictureScene(); break;
  }
}

void DrawSceneFrame(int16_t scene) {
  switch (scene) {
    case 1: DrawLineWebFrame(); break;
    case 2: DrawPictureFrame(); break;
    case 3: DrawDotObjectFrame(); break;
    default: DrawStretchedPictureFrame(); break;
  }
}

void AdvanceScene(int16_t scene) {
  switch (scene) {
    case 1: break;  // the line web moves while it is drawn
    case 2: AdvancePictureScene(); break;
    case 3: AdvanceDotObjectScene(); break;
    default: AdvanceStretchedPictureScene(); break;
  }
}

void PresentFrame(int16_t scene) {
  if (scene == 1) ApplyBeatPulse();
  PresentPage(WorkPage);
  if (scene == 1) CopyPage(BackdropPage, WorkPage);
}

void FinishFrame(int16_t scene) {
  WaitFrame();
  PresentFrame(scene);
  SongInfo(&PlayerInfoRef);
  AdvanceCaption(scene);
}

void AdvanceCaption(int16_t scene) {
  const int16_t cap = scene == 4 ? 4 : 3;
  if (SongPosition() != LastPosition && CaptionStep < cap) CaptionStep = static_cast<int16_t>(CaptionStep + 1);
  LastPosition = SongPosition();
}

void RunScenes() {
  for (int16_t scene = 1; scene <= 4; ++scene) {
    SceneNumber = scene;
    // A press of Esc ends only the scene it was made in.
    if (scene > 1) KeyState[EscKey].store(0);
    EnterScene(scene);
    while (SceneGoesOn(SceneEnd[scene - 1])) {
      DrawSceneFrame(scene);
      FinishFrame(scene);
      AdvanceScene(scene);
    }
  }
  SceneNumber = 0;
}

}  // namespace retrace
