// The scene sequencer: four scenes, each until the song reaches its last position or Esc.
#pragma once

#include <cstdint>

namespace retrace {

// The scene being run, 1..4; 0 outside the scenes.
extern int16_t SceneNumber;

void RunScenes();
// The scene's own steps, by scene number 1..4 (its row of Scenes): its entry values, the
// drawing of one frame and the counter advance after the frame end.
void EnterScene(int16_t scene);
void DrawSceneFrame(int16_t scene);
void AdvanceScene(int16_t scene);
// The frame end common to all scenes: WaitFrame, PresentFrame, SongInfo, AdvanceCaption.
void FinishFrame(int16_t scene);
// The page to the screen, between the scene's steps before and after it (scene 1's beat pulse
// and backdrop copy).
void PresentFrame(int16_t scene);
// The caption step moves on when the song position changed, up to the scene's cap.
void AdvanceCaption(int16_t scene);

}  // namespace retrace
