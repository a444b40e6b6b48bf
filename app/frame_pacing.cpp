#include "app/frame_pacing.hpp"

#include "platform/pc.hpp"

namespace retrace {

std::atomic<uint16_t> FrameCounter{0};

void OnFrameTick() { FrameCounter.fetch_add(1); }

void WaitFrame() {
  const uint16_t seen = FrameCounter.load();
  // Halting between reads instead of spinning: the loop still ends at the first change.
  while (FrameCounter.load() == seen) WaitForInterrupt();
}

}  // namespace retrace
