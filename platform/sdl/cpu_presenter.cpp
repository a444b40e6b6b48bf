// The CPU presenter: the scaler the captures use, straight into the window's surface (shared
// memory on X11; no graphics driver). The taps are made once per size and the black bars
// painted once per size; each present redraws and hands to the display system only the parts
// of the picture whose source pixels changed, and nothing at all when none did.
#include <SDL.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/monitor/scaler.hpp"
#include "platform/sdl/presenter.hpp"

namespace retrace::platform {
namespace {

// Changed pixels this close in a row are redrawn as one span.
constexpr int MergeGap = 4;

class CpuPresenter final : public Presenter {
 public:
  explicit CpuPresenter(SDL_Window* window) : window_(window) {}

  bool Show(const uint32_t* pixels, int width, int height, bool screenChanged,
            const PictureScaler::Changes* changes) override {
    SDL_Surface* surface = SDL_GetWindowSurface(window_);
    if (!surface) return false;
    const bool direct = surface->format->format == SDL_PIXELFORMAT_RGB888 ||
                        surface->format->format == SDL_PIXELFORMAT_ARGB8888;
    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    // After a window event the surface may be a new one: everything is drawn again. So it is
    // when the pixels last shown are not known.
    const bool whole = windowChanged_ || surface != surface_ || surface->w != surfaceWidth_ ||
                       surface->h != surfaceHeight_ || width != sourceWidth_ || height != sourceHeight_ ||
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

    const PictureLayout layout = LayoutPicture(surface->w, surface->h, height);
    scaler_.Prepare(width, height, layout, surface->w, surface->h);
    if (SDL_MUSTLOCK(surface)) SDL_LockSurface(surface);
    uint32_t* target = static_cast<uint32_t*>(surface->pixels);
    size_t pitch = static_cast<size_t>(surface->pitch);
    if (!direct) {
      // A surface of another pixel format: scale into a buffer of our own and convert.
      converted_.resize(static_cast<size_t>(surface->w) * static_cast<size_t>(surface->h));
      target = converted_.data();
      pitch = static_cast<size_t>(surface->w) * 4;
    }
    if (whole) PaintBars(target, pitch, surface->w, surface->h, scaler_.Picture());
    scaler_.DrawXrgb(pixels, whole ? nullptr : &changes_, target, pitch, written_);

    rects_.clear();
    if (whole) {
      rects_.push_back(SDL_Rect{0, 0, surface->w, surface->h});
    } else {
      for (const PictureScaler::Rect& r : written_) rects_.push_back(SDL_Rect{r.x, r.y, r.width, r.height});
    }
    if (!direct) {
      for (const SDL_Rect& r : rects_) {
        const size_t offset = static_cast<size_t>(r.y) * static_cast<size_t>(surface->w) + static_cast<size_t>(r.x);
        SDL_ConvertPixels(r.w, r.h, SDL_PIXELFORMAT_RGB888, converted_.data() + offset, surface->w * 4,
                          surface->format->format,
                          static_cast<uint8_t*>(surface->pixels) + static_cast<size_t>(r.y) * static_cast<size_t>(surface->pitch) +
                              static_cast<size_t>(r.x) * surface->format->BytesPerPixel,
                          surface->pitch);
      }
    }
    if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);

    surface_ = surface;
    surfaceWidth_ = surface->w;
    surfaceHeight_ = surface->h;
    sourceWidth_ = width;
    sourceHeight_ = height;
    windowChanged_ = false;
    if (rects_.empty()) return false;
    SDL_UpdateWindowSurfaceRects(window_, rects_.data(), static_cast<int>(rects_.size()));
    return true;
  }

  void WindowChanged() override { windowChanged_ = true; }
  bool Vsync() const override { return false; }
  const char* Name() const override { return "cpu"; }

 private:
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
  SDL_Surface* surface_ = nullptr;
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
