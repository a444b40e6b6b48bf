/*
 * Copies the scene number, song position and row, caption step and fade level into one plain
 * struct.
 */
#include "app/capture_probe.hpp"

#include "app/sequencer.hpp"
#include "music/sound.hpp"
#include "scenes/scene.hpp"

namespace retrace {

CaptureProbe ReadCaptureProbe() {
  CaptureProbe p{};
  p.scene = SceneNumber;
  p.position = SongPosition();
  p.row = SongRow();
  p.captionStep = CaptionStep;
  p.fadeLevel = FadeLevel;
  return p;
}

}  // namespace retrace
