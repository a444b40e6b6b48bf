// The scene sequencer: the four scenes of the table in order, each until the song reaches its
// end position or Esc is pressed. What a scene sets, draws and advances is in its own file.
#include "app/sequencer.hpp"

#include "app/frame_pacing.hpp"
#include "app/keyboard.hpp"
#include "music/sound.hpp"
#include "render/pages.hpp"
#include "scenes/scene.hpp"

namespace retrace {

int16_t SceneNumber = 0;

namespace {

const Scene& SceneAt(int16_t scene) { return Scenes[scene - 1]; }

// Both tests before each frame, Esc first.
bool SceneGoesOn(uint16_t limit) { return KeyState[EscKey].load() == 0 && SongPosition() < limit; }

}  // namespace

void EnterScene(int16_t scene) { SceneAt(scene).Enter(); }

void DrawSceneFrame(int16_t scene) { SceneAt(scene).DrawFrame(); }

void AdvanceScene(int16_t scene) {
  if (SceneAt(scene).Advance) SceneAt(scene).Advance();
}

void PresentFrame(int16_t scene) {
  const Scene& s = SceneAt(scene);
  if (s.BeforePresent) s.BeforePresent();
  PresentPage(WorkPage);
  if (s.AfterPresent) s.AfterPresent();
}

void FinishFrame(int16_t scene) {
  WaitFrame();
  PresentFrame(scene);
  SongInfo(&PlayerInfoRef);
  AdvanceCaption(scene);
}

void AdvanceCaption(int16_t scene) { AdvanceCaptionStep(SceneAt(scene).CaptionCap); }

void RunScenes() {
  for (int16_t scene = 1; scene <= SceneCount; ++scene) {
    SceneNumber = scene;
    // A press of Esc ends only the scene it was made in.
    if (scene > 1) KeyState[EscKey].store(0);
    EnterScene(scene);
    while (SceneGoesOn(SceneAt(scene).End)) {
      DrawSceneFrame(scene);
      FinishFrame(scene);
      AdvanceScene(scene);
    }
  }
  SceneNumber = 0;
}

}  // namespace retrace
