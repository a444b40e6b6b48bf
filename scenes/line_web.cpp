// Scene 1: the line web.
#include "scenes/line_web.hpp"

namespace retrace {

LineNode* LineWeb = nullptr;
int16_t FadeLevel = 63;

}  // namespace retrace
