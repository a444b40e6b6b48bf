// The window's CPU scaler: a whole redraw of the 320 × 200 screen into a window surface at
// 640 × 480, 1920 × 1080 and 3840 × 2160 (every source row changed), and a plain copy of the
// same picture's rows from another surface, the least such a redraw can cost. Each is given in
// bytes of the picture written per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "platform/monitor/scaler.hpp"

namespace retrace {
namespace {

using platform::PictureScaler;

struct Window {
  int width, height;
};

void BM_Redraw(benchmark::State& state) {
  const Window w{static_cast<int>(state.range(0)), static_cast<int>(state.range(1))};
  std::mt19937 random(1);
  std::vector<uint32_t> source(64000);
  for (uint32_t& p : source) p = random() & 0xFFFFFF;
  std::vector<uint32_t> surface(static_cast<size_t>(w.width) * static_cast<size_t>(w.height));
  const platform::PictureLayout layout = platform::LayoutPicture(w.width, w.height, 200);
  PictureScaler scaler;
  scaler.Prepare(320, 200, layout, w.width, w.height);
  PictureScaler::Changes every;
  for (int row = 0; row < 200; ++row) {
    every.rowStart.push_back(row);
    every.spans.push_back(PictureScaler::Span{0, 319});
  }
  every.rowStart.push_back(200);
  std::vector<PictureScaler::Rect> written;
  size_t frame = 0;
  for (auto _ : state) {
    source[frame++ % source.size()] ^= 1;  // a new picture each time
    scaler.DrawXrgb(source.data(), &every, surface.data(), static_cast<size_t>(w.width) * 4, written);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * layout.width * layout.height * 4);
}

void BM_CopyPicture(benchmark::State& state) {
  const Window w{static_cast<int>(state.range(0)), static_cast<int>(state.range(1))};
  const platform::PictureLayout layout = platform::LayoutPicture(w.width, w.height, 200);
  std::vector<uint32_t> from(static_cast<size_t>(w.width) * static_cast<size_t>(w.height), 1), to(from.size());
  size_t frame = 0;
  for (auto _ : state) {
    from[frame++ % from.size()] ^= 1;
    for (int y = layout.y; y < layout.y + layout.height; ++y) {
      const size_t at = static_cast<size_t>(y) * static_cast<size_t>(w.width) + static_cast<size_t>(layout.x);
      std::memcpy(to.data() + at, from.data() + at, static_cast<size_t>(layout.width) * 4);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * layout.width * layout.height * 4);
}

BENCHMARK(BM_Redraw)->Args({640, 480})->Args({1920, 1080})->Args({3840, 2160});
BENCHMARK(BM_CopyPicture)->Args({640, 480})->Args({1920, 1080})->Args({3840, 2160});

}  // namespace
}  // namespace retrace

BENCHMARK_MAIN();
