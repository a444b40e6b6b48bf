// Host keys (USB HID usage codes, as SDL reports them) to PC set-1 scan codes.
#pragma once

#include <cstdint>

#include "platform/machine.hpp"

namespace retrace::platform {

// {0, false} for keys the PC keyboard does not have.
ScanCode HidToSet1(int hidUsage);

}  // namespace retrace::platform
