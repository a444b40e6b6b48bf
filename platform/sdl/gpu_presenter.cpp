// The GPU presenter: the screen goes up as a 320 × 200 (or 640 × 400) texture only when it
// changed, is enlarged by an integer factor with nearest-neighbour sampling into a second
// texture, and that one is drawn smoothly (bilinear) into the 4:3 rectangle of the window,
// with black around it; presents wait for vsync. This is what the CPU scaler computes.
#include <SDL.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "platform/monitor/scaler.hpp"
#include "platform/sdl/presenter.hpp"
#include "platform/sdl/x11_watch.hpp"

namespace retrace::platform {
namespace {

constexpr unsigned GlRenderer = 0x1F01;  // GL_RENDERER
using GetString = const unsigned char* (*)(unsigned);

bool IsSoftwareRenderer(std::string name) {
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* soft : {"llvmpipe", "softpipe", "swrast", "software", "lavapipe"})
    if (name.find(soft) != std::string::npos) return true;
  return false;
}

class GpuPresenter final : public Presenter {
 public:
  explicit GpuPresenter(SDL_Renderer* renderer) : renderer_(renderer) {
    SDL_RendererInfo info{};
    if (SDL_GetRendererInfo(renderer_, &info) == 0) {
      maxTexture_ = std::min(info.max_texture_width > 0 ? info.max_texture_width : 4096,
                             info.max_texture_height > 0 ? info.max_texture_height : 4096);
    }
  }

  ~GpuPresenter() override {
    if (enlarged_) SDL_DestroyTexture(enlarged_);
    if (screen_) SDL_DestroyTexture(screen_);
    SDL_DestroyRenderer(renderer_);
  }

  bool Show(const uint32_t* pixels, int width, int height, bool screenChanged,
            const PictureScaler::Changes*) override {
    int outputWidth = 0, outputHeight = 0;
    if (SDL_GetRendererOutputSize(renderer_, &outputWidth, &outputHeight) != 0) return false;
    // After a change of the window the whole window is drawn again, at its new size, and
    // twice: some OpenGL drivers take the new size of their buffers only from the next frame.
    const bool again = windowChanged_;
    if (windowChanged_) {
      SDL_RenderSetViewport(renderer_, nullptr);
      windowChanged_ = false;
    }
    PictureLayout layout = LayoutPicture(outputWidth, outputHeight, height);
    // The enlarged texture has to fit what the GPU can hold.
    while (layout.factor > 1 && (width * layout.factor > maxTexture_ || height * layout.factor > maxTexture_))
      --layout.factor;

    if (!screen_ || width != screenWidth_ || height != screenHeight_) {
      if (screen_) SDL_DestroyTexture(screen_);
      screen_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STREAMING, width, height);
      if (!screen_) return false;
      SDL_SetTextureScaleMode(screen_, SDL_ScaleModeNearest);
      screenWidth_ = width;
      screenHeight_ = height;
      screenChanged = true;
    }
    if (!enlarged_ || layout.factor != factor_ || screenChanged) {
      if (!enlarged_ || layout.factor != factor_ || width * layout.factor != enlargedWidth_ ||
          height * layout.factor != enlargedHeight_) {
        if (enlarged_) SDL_DestroyTexture(enlarged_);
        enlargedWidth_ = width * layout.factor;
        enlargedHeight_ = height * layout.factor;
        enlarged_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_TARGET, enlargedWidth_,
                                      enlargedHeight_);
        if (!enlarged_) return false;
        SDL_SetTextureScaleMode(enlarged_, SDL_ScaleModeLinear);
        factor_ = layout.factor;
      }
      if (screenChanged) SDL_UpdateTexture(screen_, nullptr, pixels, width * 4);
      // Nearest-neighbour to the integer multiple.
      SDL_SetRenderTarget(renderer_, enlarged_);
      SDL_RenderCopy(renderer_, screen_, nullptr, nullptr);
      SDL_SetRenderTarget(renderer_, nullptr);
    }
    for (int times = again ? 2 : 1; times > 0; --times) Draw(layout);
    return true;
  }

  // Smooth to the 4:3 rectangle; black around it.
  void Draw(const PictureLayout& layout) {
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
    SDL_RenderClear(renderer_);
    const SDL_Rect target{layout.x, layout.y, layout.width, layout.height};
    SDL_RenderCopy(renderer_, enlarged_, nullptr, &target);
    SDL_RenderPresent(renderer_);
  }

  void WindowChanged() override { windowChanged_ = true; }
  bool Vsync() const override { return true; }
  const char* Name() const override { return "gpu"; }

 private:
  SDL_Renderer* renderer_;
  SDL_Texture* screen_ = nullptr;    // the screen as it is
  SDL_Texture* enlarged_ = nullptr;  // the screen enlarged by factor_
  int screenWidth_ = 0, screenHeight_ = 0;
  int enlargedWidth_ = 0, enlargedHeight_ = 0;
  int factor_ = 0;
  int maxTexture_ = 4096;
  bool windowChanged_ = false;
};

}  // namespace

GpuProbe ProbeGpu(bool probeSoftware) {
  GpuProbe probe;
  // An X server that renders nothing directly (Xvfb, a remote display) has no GPU to offer:
  // OpenGL there is software, and is not even loaded unless asked for.
  if (!probeSoftware && !X11DirectRendering()) return probe;
  // A hidden window of its own: the real one is made afterwards with the flags the chosen
  // presenter needs.
  SDL_Window* window = SDL_CreateWindow("retrace", 0, 0, 16, 16, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
  if (!window) return probe;
  if (SDL_GLContext context = SDL_GL_CreateContext(window)) {
    probe.available = true;
    if (auto getString = reinterpret_cast<GetString>(SDL_GL_GetProcAddress("glGetString"))) {
      if (const unsigned char* name = getString(GlRenderer)) probe.renderer = reinterpret_cast<const char*>(name);
    }
    probe.hardware = !probe.renderer.empty() && !IsSoftwareRenderer(probe.renderer);
    SDL_GL_DeleteContext(context);
  }
  SDL_DestroyWindow(window);
  return probe;
}

Uint32 GpuWindowFlags() { return SDL_WINDOW_OPENGL; }

std::unique_ptr<Presenter> MakeGpuPresenter(SDL_Window* window, std::string& error) {
  SDL_Renderer* renderer =
      SDL_CreateRenderer(window, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC | SDL_RENDERER_TARGETTEXTURE);
  if (!renderer) {
    error = SDL_GetError();
    return nullptr;
  }
  SDL_RendererInfo info{};
  if (SDL_GetRendererInfo(renderer, &info) != 0 || !(info.flags & SDL_RENDERER_TARGETTEXTURE) ||
      !(info.flags & SDL_RENDERER_ACCELERATED)) {
    error = "the renderer cannot draw into textures";
    SDL_DestroyRenderer(renderer);
    return nullptr;
  }
  return std::make_unique<GpuPresenter>(renderer);
}

bool PresentChoiceFromEnvironment(PresentChoice& choice, std::string& value) {
  const char* env = SDL_getenv("RETRACE_PRESENT");
  value = env ? env : "";
  if (value.empty()) choice = PresentChoice::Automatic;
  else if (value == "gpu") choice = PresentChoice::Gpu;
  else if (value == "cpu") choice = PresentChoice::Cpu;
  else return false;
  return true;
}

}  // namespace retrace::platform
