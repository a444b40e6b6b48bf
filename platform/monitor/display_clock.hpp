// The mode 13h refresh: a 25.175 MHz dot clock over 800 × 449 dots a frame, 70.086 Hz.
#pragma once

#include <cstdint>

namespace retrace::platform {

constexpr uint64_t DotClockHz = 25175000;
constexpr uint64_t DotsPerFrame = 800 * 449;  // 359,200
// One display frame lasts DotsPerFrame / DotClockHz seconds, exactly.
constexpr double DisplayHz = static_cast<double>(DotClockHz) / static_cast<double>(DotsPerFrame);

}  // namespace retrace::platform
