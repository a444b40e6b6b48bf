// The real run: a window (GPU presenter with vsync, or the CPU scaler), host keys as PC scan
// codes, sound whose latency the sound system reports.
#pragma once

namespace retrace::platform {

struct WindowOptions {
  int width = 640;  // the window's size; full screen covers the display
  int height = 480;
  bool fullscreen = false;
};

// SDL owns this (the main) thread; the show runs on its own thread. Returns the exit code:
// the show's; 1 when there is no display or it was lost, or the console text could not be
// written; 2 for a bad RETRACE_PRESENT; 128 + N after signal N (SIGINT, SIGTERM, SIGHUP),
// which end the show through its normal shutdown.
int RunSdl(void (*show)(), const WindowOptions& options);

}  // namespace retrace::platform
