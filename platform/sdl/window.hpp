// The display connection and the show's window: which video driver, the window at its size,
// and full screen, both under a window manager and on a bare X server. Main thread only.
#pragma once

#include <SDL.h>

#include <string>

namespace retrace::platform {

// Starts SDL's video on a display that can be seen: SDL_VIDEODRIVER's driver when it names
// one (this is the only way to the offscreen and dummy drivers); otherwise X11 when DISPLAY
// is set, Wayland when WAYLAND_DISPLAY is, the console's DRM device when there is one. False
// with the cause, one line, when there is no display.
bool OpenVideo(std::string& error);

// Before any thread is started: the show reads keys and never text, so the compose table that
// the display libraries read for text input at start-up is left empty (under X11 parsing the
// locale's table took 12 ms of a start of about 40).
void SkipComposeTable();

class ShowWindow {
 public:
  // A resizable window of `width` × `height`, centred; `flags` adds what the presenter needs.
  bool Create(int width, int height, Uint32 flags, std::string& error);
  void Destroy();
  SDL_Window* Get() const { return window_; }

  // Full screen covers the display the window is on and hides the pointer; leaving it gives
  // the window back at its size and place. Under a window manager the manager is asked; on a
  // bare X server, which has nobody to ask, the window itself is moved over the display.
  void SetFullscreen(bool on);
  void ToggleFullscreen() { SetFullscreen(!fullscreen_); }
  // After the window's place or size changed: on a bare X server a full-screen window is put
  // back over the display (SDL's own handling of the first map can move it back meanwhile).
  void KeepFullscreen();
  bool Fullscreen() const { return fullscreen_; }

 private:
  bool Managed();

  SDL_Window* window_ = nullptr;
  bool managed_ = true;  // a window manager (or a system that places windows) is there
  bool managedKnown_ = false;
  bool fullscreen_ = false;
  SDL_Rect windowed_{};  // place and size to come back to
  SDL_Rect covered_{};   // the display bounds a bare full screen covers
};

}  // namespace retrace::platform
