// What a recording tool may read of the show's state at a presented frame.
#pragma once

namespace retrace {

struct CaptureProbe {
  int scene;
  unsigned position;
  unsigned row;
  int captionStep;
  int fadeLevel;
};

CaptureProbe ReadCaptureProbe();

}  // namespace retrace
