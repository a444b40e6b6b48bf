// Scene 3: the dot object.
#include "scenes/dot_object.hpp"

namespace retrace {

Vertex* DotObject = nullptr;
Vertex* RotatedObject = nullptr;
int16_t DotAngle = 1;
int16_t CentreX = 200;
int16_t CentreY = 120;
int16_t DepthOffset = -400;

}  // namespace retrace
