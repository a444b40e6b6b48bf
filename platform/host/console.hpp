// The console and the standard descriptors, as the host has them.
#pragma once

#include <cstddef>

namespace retrace::platform {

// First thing in main. Windows: a program without a console of its own (the window program is
// a GUI program, so a double-click opens no console) writes to its parent's console when it
// was started from one; the console is switched to UTF-8. Linux: nothing to do.
void PrepareConsole();

// Whether standard descriptor `fd` (0, 1 or 2) is closed.
bool StandardDescriptorClosed(int fd);
// Opens the null device as standard descriptor `fd` (for reading when it is 0); false when
// that cannot be done.
bool OpenNullDeviceAs(int fd);
// Writes that fail are told by their result, not by a signal: Linux ignores SIGPIPE and
// SIGXFSZ; Windows raises neither.
void IgnoreHostWriteSignals();
// The null device's name, for messages.
const char* NullDeviceName();

}  // namespace retrace::platform
