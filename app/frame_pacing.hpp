// Frame pacing: the display-locked timer counts frames; the scenes wait for the count to change.
#pragma once

#include <atomic>
#include <cstdint>

namespace retrace {

extern std::atomic<uint16_t> FrameCounter;

void OnFrameTick();
void WaitFrame();

}  // namespace retrace
