#include "app/capture_probe.hpp"

#include "app/sequencer.hpp"
#include "scenes/line_web.hpp"

namespace retrace {

CaptureProbe ReadCaptureProbe() {
  CaptureProbe p{};
  p.scene = SceneNumber;
  p.position = PlayerInfoRef ? PlayerInfoRef->Position : 0;
  p.row = PlayerInfoRef ? PlayerInfoRef->Row : 0;
  p.captionStep = CaptionStep;
  p.fadeLevel = FadeLevel;
  return p;
}

}  // namespace retrace
