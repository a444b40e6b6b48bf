// The browser back end: the show on the page's main thread, a canvas presenter, keys from the
// page, sound through an AudioWorklet, and a virtual-clock capture mode for tests.
#pragma once

namespace retrace::platform {

// Runs `show` to its end; every halt yields to the browser (the build uses Asyncify). Returns
// the exit code. The back end stays in place afterwards, so that the page keeps showing the
// final screen.
int RunWeb(void (*show)());

}  // namespace retrace::platform
