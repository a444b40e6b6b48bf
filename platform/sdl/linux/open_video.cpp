// The display systems of a Linux desktop, tried in order.
#include <SDL.h>
#include <glob.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/sdl/window.hpp"

namespace retrace::platform {
namespace {

bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

bool HaveDrmDevice() {
  glob_t found{};
  const bool any = glob("/dev/dri/card*", 0, nullptr, &found) == 0 && found.gl_pathc > 0;
  globfree(&found);
  return any;
}

}  // namespace

void SkipComposeTable() {
  // Read by libX11's input method and by xkbcommon (Wayland) alike.
  setenv("XCOMPOSEFILE", "/dev/null", 1);
}

bool OpenVideo(std::string& error) {
  if (Set("SDL_VIDEODRIVER")) {
    if (SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) == 0) return true;
    error = std::string("no display: SDL_VIDEODRIVER=") + std::getenv("SDL_VIDEODRIVER") + ": " + SDL_GetError();
    return false;
  }
  // SDL alone would fall back to an offscreen driver: the show would play unseen.
  std::vector<const char*> drivers;
  if (Set("DISPLAY")) drivers.push_back("x11");
  if (Set("WAYLAND_DISPLAY")) drivers.push_back("wayland");
  if (HaveDrmDevice()) drivers.push_back("kmsdrm");
  if (drivers.empty()) {
    error = "no display: DISPLAY is not set (nor WAYLAND_DISPLAY), and there is no graphics device";
    return false;
  }
  for (const char* driver : drivers) {
    SDL_SetHint(SDL_HINT_VIDEODRIVER, driver);
    if (SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) == 0) return true;
    if (error.empty()) {
      const std::string name = driver;
      if (name == "x11")
        error = std::string("no display: cannot open the X display \"") + std::getenv("DISPLAY") + "\"";
      else if (name == "wayland")
        error = std::string("no display: cannot connect to the Wayland display \"") + std::getenv("WAYLAND_DISPLAY") + "\"";
      else
        error = std::string("no display: the graphics device does not open: ") + SDL_GetError();
    }
  }
  return false;
}


}  // namespace retrace::platform
