// Host keys to PC set-1 scan codes. Hosts name keys by USB HID usage: SDL scancodes are usages,
// and so are the browser's KeyboardEvent.code names, one to one; both back ends use this table.
#pragma once

#include <cstdint>

#include "platform/machine.hpp"

namespace retrace::platform {

// {0, false} for keys the PC keyboard does not have.
ScanCode HidToSet1(int hidUsage);

}  // namespace retrace::platform
