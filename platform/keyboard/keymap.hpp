// Host keys to PC set-1 scan codes. Hosts name keys by USB HID usage: SDL scancodes are usages,
// and so are the browser's KeyboardEvent.code names, one to one; both back ends use this table.
#pragma once

#include <cstdint>

#include "platform/machine.hpp"

namespace retrace::platform {

// {0, false} for keys the PC keyboard does not have.
ScanCode HidToSet1(int hidUsage);

// A host key going down or up as keyboard interrupts: its set-1 codes, the E0h prefix first for
// an extended key. Nothing for a key the PC keyboard does not have. Held keys repeat their make
// code, as the keyboard's typematic does.
void RaiseHostKey(int hidUsage, bool down);

}  // namespace retrace::platform
