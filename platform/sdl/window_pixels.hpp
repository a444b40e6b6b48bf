// The pixels of the window that the CPU presenter draws into, and how the parts it drew reach
// the screen: SDL's window surface, or under X11 a shared-memory image of our own. SDL waits
// for the X server after each of its puts (a round trip and a sleep every present); ours puts
// and goes on, and waits only if the server has not finished with the image by the time it is
// drawn into again. Main thread only.
#pragma once

#include <SDL.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace retrace::platform {

struct PixelTarget {
  uint8_t* pixels = nullptr;
  size_t pitch = 0;  // bytes from one row to the next
  int width = 0, height = 0;
  uint32_t format = 0;  // SDL_PIXELFORMAT_...
  int bytesPerPixel = 0;
  uint64_t generation = 0;  // another value: these pixels are new, not the ones drawn before
};

class WindowPixels {
 public:
  virtual ~WindowPixels() = default;
  // The pixels to draw into, the window's whole size; false when there are none. Every call
  // that returned true is followed by one Show, with no parts when nothing was drawn.
  virtual bool Target(PixelTarget& target) = 0;
  // Shows these parts of what was drawn.
  virtual void Show(const SDL_Rect* rects, int count) = 0;
};

// Under X11, on a server of this machine that offers shared memory (MIT-SHM) for a window of
// 24-bit colour; null elsewhere.
std::unique_ptr<WindowPixels> MakeSharedWindowPixels(SDL_Window* window);

}  // namespace retrace::platform
