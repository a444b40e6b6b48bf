#include "platform/sdl/window.hpp"

#include <glob.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/sdl/x11_watch.hpp"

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

bool ShowWindow::Create(int width, int height, Uint32 flags, std::string& error) {
  window_ = SDL_CreateWindow("retrace", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width, height,
                             SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI | flags);
  if (!window_) {
    error = std::string("no display: ") + SDL_GetError();
    return false;
  }
  managed_ = X11WindowManagerRunning(window_);
  return true;
}

void ShowWindow::Destroy() {
  if (window_) SDL_DestroyWindow(window_);
  window_ = nullptr;
}

void ShowWindow::SetFullscreen(bool on) {
  if (on == fullscreen_ || !window_) return;
  if (managed_) {
    SDL_SetWindowFullscreen(window_, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
  } else if (on) {
    SDL_GetWindowPosition(window_, &windowed_.x, &windowed_.y);
    SDL_GetWindowSize(window_, &windowed_.w, &windowed_.h);
    if (SDL_GetDisplayBounds(SDL_GetWindowDisplayIndex(window_), &covered_) != 0) return;
    SDL_SetWindowPosition(window_, covered_.x, covered_.y);
    SDL_SetWindowSize(window_, covered_.w, covered_.h);
    SDL_RaiseWindow(window_);
  } else {
    SDL_SetWindowSize(window_, windowed_.w, windowed_.h);
    SDL_SetWindowPosition(window_, windowed_.x, windowed_.y);
  }
  fullscreen_ = on;
  SDL_ShowCursor(on ? SDL_DISABLE : SDL_ENABLE);
}

}  // namespace retrace::platform

namespace retrace::platform {

void ShowWindow::KeepFullscreen() {
  if (!fullscreen_ || managed_ || !window_) return;
  int x = 0, y = 0, w = 0, h = 0;
  SDL_GetWindowPosition(window_, &x, &y);
  SDL_GetWindowSize(window_, &w, &h);
  if (x == covered_.x && y == covered_.y && w == covered_.w && h == covered_.h) return;
  SDL_SetWindowPosition(window_, covered_.x, covered_.y);
  SDL_SetWindowSize(window_, covered_.w, covered_.h);
}

}  // namespace retrace::platform
