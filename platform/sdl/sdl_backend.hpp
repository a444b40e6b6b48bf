// The real run: a window with a presenter paced to the host refresh, host keys as PC scan codes, audio through SDL.
#pragma once

namespace retrace::platform {

// SDL owns this (the main) thread; the show runs on its own thread. Returns the exit code.
int RunSdl(void (*show)());

}  // namespace retrace::platform
