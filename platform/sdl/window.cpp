/*
 * Creates the show's SDL window and switches it in and out of full screen. The first switch asks
 * whether a window manager runs, and the answer is kept until another window is created. Without a
 * manager, SetFullscreen stores the window's own rectangle and the display's, and KeepFullscreen
 * reapplies the latter.
 */
#include "platform/sdl/window.hpp"

#include <string>

#include "platform/sdl/x11_watch.hpp"

namespace retrace::platform {

bool ShowWindow::Create(int width, int height, Uint32 flags, std::string& error) {
  window_ = SDL_CreateWindow("retrace", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width, height,
                             SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI | flags);
  if (!window_) {
    error = std::string("no display: ") + SDL_GetError();
    return false;
  }
  managedKnown_ = false;
  return true;
}

void ShowWindow::Destroy() {
  if (window_) SDL_DestroyWindow(window_);
  window_ = nullptr;
}

// Asked of the display at the first full screen, not at the start: on X11 it takes several
// round trips to the server, which would hold the first picture back.
bool ShowWindow::Managed() {
  if (!managedKnown_) {
    managed_ = X11WindowManagerRunning(window_);
    managedKnown_ = true;
  }
  return managed_;
}

void ShowWindow::SetFullscreen(bool on) {
  if (on == fullscreen_ || !window_) return;
  if (Managed()) {
    SDL_SetWindowFullscreen(window_, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
  } else if (on) {
    // Saved before the move, since afterwards SDL would report the full-screen rectangle.
    SDL_GetWindowPosition(window_, &windowed_.x, &windowed_.y);
    SDL_GetWindowSize(window_, &windowed_.w, &windowed_.h);
    // On failure fullscreen_ stays false, so a later call tries again.
    if (SDL_GetDisplayBounds(SDL_GetWindowDisplayIndex(window_), &covered_) != 0) return;
    // A display's origin need not be 0,0: a second one may start at 1920,0.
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
  // managed_ can be read directly: fullscreen_ turns true only after Managed() has answered.
  if (!fullscreen_ || managed_ || !window_) return;
  int x = 0, y = 0, w = 0, h = 0;
  SDL_GetWindowPosition(window_, &x, &y);
  SDL_GetWindowSize(window_, &w, &h);
  // Already in place: moving again could bring another change event and repeat without end.
  if (x == covered_.x && y == covered_.y && w == covered_.w && h == covered_.h) return;
  SDL_SetWindowPosition(window_, covered_.x, covered_.y);
  SDL_SetWindowSize(window_, covered_.w, covered_.h);
}

}  // namespace retrace::platform
