// Video memory and the DAC's colour table, shared by the video BIOS, the DAC ports and the
// console under one lock, which the presenter also takes.
#pragma once

#include <mutex>

#include "platform/machine.hpp"

namespace retrace::platform {

extern std::mutex screenLock;
extern ScreenState screen;  // under screenLock

// Blank text cells (space, light grey on black); the caller holds screenLock.
void ClearText();
// Every line moves up one, the last becomes blank; the caller holds screenLock.
void ScrollText();

// Power-on: mode 3, a blank screen, the default colour table.
void ResetVideo();

}  // namespace retrace::platform
