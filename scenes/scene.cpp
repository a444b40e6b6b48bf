// What every scene shares: caption step, last position, fade level, the caption drawing, and
// the table of the four scenes.
#include "scenes/scene.hpp"

#include "music/sound.hpp"
#include "render/pages.hpp"
#include "render/text.hpp"
#include "scenes/dot_object.hpp"
#include "scenes/line_web.hpp"
#include "scenes/picture.hpp"
#include "scenes/stretched_picture.hpp"

namespace retrace {

// The scenes share one caption step, last seen position and fade level, so a value carries over
// into the next scene unless its entry sets it. The table ties each scene's functions to its end
// position and caption cap. Captions go straight into WorkPage, after any backdrop copy.
int16_t CaptionStep = 1;
uint16_t LastPosition = 0;
int16_t FadeLevel = 63;

const Scene Scenes[SceneCount] = {
    {EnterLineWebScene, DrawLineWebFrame, nullptr, LineWebSceneEnd, 3, ApplyBeatPulse, ReturnToBackdrop},
    {EnterPictureScene, DrawPictureFrame, AdvancePictureScene, PictureSceneEnd, 3, nullptr, nullptr},
    {EnterDotObjectScene, DrawDotObjectFrame, AdvanceDotObjectScene, DotObjectSceneEnd, 3, nullptr, nullptr},
    {EnterStretchedPictureScene, DrawStretchedPictureFrame, AdvanceStretchedPictureScene, StretchedPictureSceneEnd, 4,
     nullptr, nullptr},
};

void DrawCaption(int16_t entry, int16_t x, int16_t y) { DrawText(x, y, 1, WorkPage, CaptionTable[entry - 1].data()); }

void AdvanceCaptionStep(int16_t cap) {
  // In scene 2, positions 5 and 6 raise the step to 2 and 3; at 7 the cap holds it.
  if (SongPosition() != LastPosition && CaptionStep < cap) CaptionStep = static_cast<int16_t>(CaptionStep + 1);
  LastPosition = SongPosition();
}

}  // namespace retrace
