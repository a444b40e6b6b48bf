// The window's display system on Windows: SDL's own driver. There is no X connection to watch:
// the desktop does not go away under a running program, and a window is not destroyed by
// another one without the close message that ends the run in order.
#include <SDL.h>

#include <string>

#include "platform/sdl/window.hpp"
#include "platform/sdl/window_pixels.hpp"
#include "platform/sdl/x11_watch.hpp"

namespace retrace::platform {

bool OpenVideo(std::string& error) {
  if (SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) == 0) return true;
  error = std::string("no display: ") + SDL_GetError();
  return false;
}

void SkipComposeTable() {}

bool WatchX11(SDL_Window*) { return false; }
void SetX11LossEnding(void (*)()) {}
DisplayLoss X11Loss() { return DisplayLoss::Intact; }
void NoteX11Event(const SDL_SysWMmsg&) {}
bool X11WindowManagerRunning(SDL_Window*) { return true; }
bool X11DirectRendering() { return true; }
std::string X11DisplayName() { return "the Windows desktop"; }

// SDL's window surface is the window's own bitmap already.
std::unique_ptr<WindowPixels> MakeSharedWindowPixels(SDL_Window*) { return nullptr; }

}  // namespace retrace::platform
