// Presenters: how the screen's pixels reach the window. The GPU presenter uploads the screen
// as a small texture and lets the GPU enlarge it, with vsync; the CPU presenter scales into
// the window's own surface. Both draw the same picture: 4:3, letterboxed, an integer
// nearest-neighbour enlargement and then a smooth fit. Main thread only.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/monitor/scaler.hpp"

namespace retrace::platform {

enum class PresentChoice { Automatic, Gpu, Cpu };

// RETRACE_PRESENT: unset or empty → Automatic, "gpu", "cpu". False for any other value.
bool PresentChoiceFromEnvironment(PresentChoice& choice, std::string& value);

class Presenter {
 public:
  virtual ~Presenter() = default;
  // Shows the screen (`width` × `height` pixels 0xRRGGBB). `screenChanged` false: the same
  // pixels as the previous call, shown again because the window changed or a present is due.
  // `changes`, when given with a changed screen, says which pixels changed since the previous
  // call (found on the 8-bit screen); without it the presenter finds them itself.
  // Returns false when nothing had to be shown.
  virtual bool Show(const uint32_t* pixels, int width, int height, bool screenChanged,
                    const PictureScaler::Changes* changes) = 0;
  // The window was resized, exposed or changed between window and full screen.
  virtual void WindowChanged() = 0;
  // Presents wait for the display's vertical retrace.
  virtual bool Vsync() const = 0;
  virtual const char* Name() const = 0;
};

// What OpenGL offers here. Without `probeSoftware` an X server without direct rendering is
// taken at its word (no hardware) and OpenGL is not loaded.
struct GpuProbe {
  bool hardware = false;
  bool available = false;  // an accelerated SDL renderer can be made at all
  std::string renderer;    // the GL renderer's name, when known
};
GpuProbe ProbeGpu(bool probeSoftware);

// Window flags the presenter needs on the window it will draw to.
Uint32 GpuWindowFlags();

std::unique_ptr<Presenter> MakeGpuPresenter(SDL_Window* window, std::string& error);
std::unique_ptr<Presenter> MakeCpuPresenter(SDL_Window* window);

}  // namespace retrace::platform
