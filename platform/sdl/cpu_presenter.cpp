// The CPU presenter: the scaler the captures use, straight into the window's pixels (shared
// memory on X11; no graphics driver). The taps are made once per size and the black bars
// painted once per size; each present redraws and hands to the display system only the parts
// of the picture whose source pixels changed, and nothing at all when none did.
#include <SDL.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/monitor/scaler.hpp"
#include "platform/sdl/presenter.hpp"
#include "platform/sdl/window_pixels.hpp"

namespace retrace::platform {
namespace {

// Changed pixels this close in a row are redrawn as one span.
constexpr int MergeGap = 4;

// SDL's window surface, shown with SDL_UpdateWindowSurfaceRects.
class SdlWindowPixels final : public WindowPixels {
 public:
  explicit SdlWindowPixels(SDL_Window* window) : window_(window) {}

  bool Target(PixelTarget& target) override {
    surface_ = SDL_GetWindowSurface(window_);
    if (!surface_) return false;
    // A surface at another address or size is a new one.
    if (surface_ != last_ || surface_->w != width_ || surface_->h != height_) ++generation_;
    last_ = surface_;
    width_ = surface_->w;
    height_ = surface_->h;
    if (SDL_MUSTLOCK(surface_)) SDL_LockSurface(surface_);
    target.pixels = static_cast<uint8_t*>(surface_->pixels);
    target.pitch = static_cast<size_t>(surface_->pitch);
    target.width = surface_->w;
    target.height = surface_->h;
    target.format = surface_->format->format;
    target.bytesPerPixel = surface_->format->BytesPerPixel;
    target.generation = generation_;
    return true;
  }

  void Show(const SDL_Rect* rects, int count) override {
    if (SDL_MUSTLOCK(surface_)) SDL_UnlockSurface(surface_);
    if (count > 0) SDL_UpdateWindowSurfaceRects(window_, rects, count);
  }

 private:
  SDL_Window* window_;
  SDL_Surface* surface_ = nullptr;
  const SDL_Surface* last_ = nullptr;
  int width_ = 0, height_ = 0;
  uint64_t generation_ = 0;
};

class CpuPresenter final : public Presenter {
 public:
  explicit CpuPresenter(SDL_Window* window) : window_(window), target_(MakeSharedWindowPixels(window)) {
    shared_ = target_ != nullptr;
    if (!shared_) target_ = std::make_unique<SdlWindowPixels>(window);
  }

  bool Show(const uint32_t* pixels, int width, int height, bool screenChanged,
            const PictureScaler::Changes* changes) override {
    PixelTarget surface;
    if (!target_->Target(surface)) {
      // Our own image could not be made at this size: SDL's surface from now on.
      if (!shared_) return false;
      shared_ = false;
      target_ = std::make_unique<SdlWindowPixels>(window_);
      windowChanged_ = true;
      if (!target_->Target(surface)) return false;
    }
    rects_.clear();
    const bool shown = Draw(surface, pixels, width, height, screenChanged, changes);
    target_->Show(rects_.data(), shown ? static_cast<int>(rects_.size()) : 0);
    return shown;
  }

  void WindowChanged() override { windowChanged_ = true; }
  bool Vsync() const override { return false; }
  const char* Name() const override { return "cpu"; }

 private:
  // Draws into the surface what has to be shown, and puts its parts in rects_; false when
  // nothing has to be shown.
  bool Draw(const PixelTarget& surface, const uint32_t* pixels, int width, int height, bool screenChanged,
            const PictureScaler::Changes* changes) {
    const bool direct = surface.format == SDL_PIXELFORMAT_RGB888 || surface.format == SDL_PIXELFORMAT_ARGB8888;
    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    // After a window event the surface may be a new one: everything is drawn again. So it is
    // when the pixels last shown are not known.
    const bool whole = windowChanged_ || surface.generation != generation_ || surface.width != surfaceWidth_ ||
                       surface.height != surfaceHeight_ || width != sourceWidth_ || height != sourceHeight_ ||
                       (screenChanged && !changes && previous_.size() != count);
    if (!whole && !screenChanged) return false;

    if (changes && !whole) {
      // Told what changed: the spans as they are, and no copy of the pixels kept.
      changes_.spans.assign(changes->spans.begin(), changes->spans.end());
      changes_.rowStart.assign(changes->rowStart.begin(), changes->rowStart.end());
      previous_.clear();
    } else {
      // What changed since the last present, row by row: spans of changed pixels, those less
      // than a few pixels apart taken together.
      changes_.spans.clear();
      changes_.rowStart.assign(static_cast<size_t>(height) + 1, 0);
      if (!whole) {
        for (int y = 0; y < height; ++y) {
          changes_.rowStart[static_cast<size_t>(y)] = static_cast<int>(changes_.spans.size());
          const uint32_t* now = pixels + static_cast<size_t>(y) * static_cast<size_t>(width);
          const uint32_t* before = previous_.data() + static_cast<size_t>(y) * static_cast<size_t>(width);
          if (std::memcmp(now, before, static_cast<size_t>(width) * 4) == 0) continue;
          for (int x = 0; x < width; ++x) {
            if (now[x] == before[x]) continue;
            if (changes_.rowStart[static_cast<size_t>(y)] < static_cast<int>(changes_.spans.size()) &&
                x - changes_.spans.back().last <= MergeGap)
              changes_.spans.back().last = x;
            else
              changes_.spans.push_back(PictureScaler::Span{x, x});
          }
        }
        changes_.rowStart[static_cast<size_t>(height)] = static_cast<int>(changes_.spans.size());
      }
      if (changes) previous_.clear();
      else previous_.assign(pixels, pixels + count);
    }
    if (!whole && changes_.spans.empty()) return false;

    const PictureLayout layout = LayoutPicture(surface.width, surface.height, height);
    scaler_.Prepare(width, height, layout, surface.width, surface.height);
    uint32_t* target = reinterpret_cast<uint32_t*>(surface.pixels);
    size_t pitch = surface.pitch;
    if (!direct) {
      // A surface of another pixel format: scale into a buffer of our own and convert.
      converted_.resize(static_cast<size_t>(surface.width) * static_cast<size_t>(surface.height));
      target = converted_.data();
      pitch = static_cast<size_t>(surface.width) * 4;
    }
    if (whole) PaintBars(target, pitch, surface.width, surface.height, scaler_.Picture());
    scaler_.DrawXrgb(pixels, whole ? nullptr : &changes_, target, pitch, written_);

    if (whole) {
      rects_.push_back(SDL_Rect{0, 0, surface.width, surface.height});
    } else {
      for (const PictureScaler::Rect& r : written_) rects_.push_back(SDL_Rect{r.x, r.y, r.width, r.height});
    }
    if (!direct) {
      for (const SDL_Rect& r : rects_) {
        const size_t offset = static_cast<size_t>(r.y) * static_cast<size_t>(surface.width) + static_cast<size_t>(r.x);
        SDL_ConvertPixels(r.w, r.h, SDL_PIXELFORMAT_RGB888, converted_.data() + offset, surface.width * 4, surface.format,
                          surface.pixels + static_cast<size_t>(r.y) * surface.pitch +
                              static_cast<size_t>(r.x) * static_cast<size_t>(surface.bytesPerPixel),
                          static_cast<int>(surface.pitch));
      }
    }

    generation_ = surface.generation;
    surfaceWidth_ = surface.width;
    surfaceHeight_ = surface.height;
    sourceWidth_ = width;
    sourceHeight_ = height;
    windowChanged_ = false;
    return !rects_.empty();
  }

  static void PaintBars(uint32_t* out, size_t pitch, int width, int height, const PictureScaler::Rect& picture) {
    for (int y = 0; y < height; ++y) {
      uint32_t* row = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(out) + static_cast<size_t>(y) * pitch);
      if (y < picture.y || y >= picture.y + picture.height || picture.width <= 0) {
        std::fill(row, row + width, 0u);
      } else {
        std::fill(row, row + picture.x, 0u);
        std::fill(row + picture.x + picture.width, row + width, 0u);
      }
    }
  }

  SDL_Window* window_;
  std::unique_ptr<WindowPixels> target_;
  bool shared_ = false;      // target_ is our own shared-memory image
  uint64_t generation_ = 0;  // of the pixels last drawn into
  int surfaceWidth_ = 0, surfaceHeight_ = 0;
  int sourceWidth_ = 0, sourceHeight_ = 0;
  bool windowChanged_ = true;
  PictureScaler scaler_;
  std::vector<uint32_t> previous_;  // the pixels last shown
  PictureScaler::Changes changes_;
  std::vector<PictureScaler::Rect> written_;
  std::vector<SDL_Rect> rects_;
  std::vector<uint32_t> converted_;
};

}  // namespace

std::unique_ptr<Presenter> MakeCpuPresenter(SDL_Window* window) { return std::make_unique<CpuPresenter>(window); }

}  // namespace retrace::platform
