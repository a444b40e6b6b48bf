// The window's CPU path over the show's own frames: the whole show runs on the headless back
// end (a fixed time of day, no key but Enter), and at each tick the window would present (60 a
// second out of the display's 70.086) the screen goes the way the window's main thread takes
// it to the CPU presenter's surface: the changed spans found on the 8-bit screen and DAC, those
// converted to 32-bit pixels, scaled into the surface. Text screens are converted and scaled
// whole, as the window does. Only that path is timed; the show's own frames and the sound are
// not. Prints the time per present of each step and all of them, for each window size given:
//   present_bench [WxH ...]      (default 640x480 1920x1080 3840x2160)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/program.hpp"
#include "platform/headless/headless.hpp"
#include "platform/monitor/display.hpp"
#include "platform/monitor/display_clock.hpp"
#include "platform/monitor/scaler.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using retrace::platform::PictureScaler;
using retrace::platform::ScreenState;

// As the window's main loop takes changed pixels together; RETRACE_MERGE_GAP tries another.
const int MergeGap = std::getenv("RETRACE_MERGE_GAP") ? std::atoi(std::getenv("RETRACE_MERGE_GAP")) : 32;

struct Steps {
  double spans = 0, convert = 0, scale = 0;
  uint64_t presents = 0, spanCount = 0;
};

struct Window {
  int width = 0, height = 0;
  std::unique_ptr<ScreenState> state = std::make_unique<ScreenState>();
  std::unique_ptr<ScreenState> next = std::make_unique<ScreenState>();
  std::vector<uint32_t> pixels, surface;
  int sourceWidth = 0, sourceHeight = 0;
  bool first = true;
  PictureScaler scaler;
  PictureScaler::Changes changes;
  std::vector<PictureScaler::Rect> written;
  Steps steps;

  void Present(const ScreenState& screen) {
    const auto t0 = Clock::now();
    std::memcpy(next.get(), &screen, sizeof screen);
    bool spans = false, changed = true;
    if (!first && next->mode == retrace::Mode13h && state->mode == retrace::Mode13h) {
      retrace::platform::ChangedSpans(*state, *next, MergeGap, changes);
      spans = true;
      changed = !changes.spans.empty();
      steps.spanCount += changes.spans.size();
    }
    const auto t1 = Clock::now();
    if (!changed) {
      steps.spans += std::chrono::duration<double>(t1 - t0).count();
      ++steps.presents;
      return;
    }
    std::swap(state, next);  // as the window does, instead of a copy
    if (spans)
      retrace::platform::RenderSpans(*state, changes, pixels.data());
    else
      retrace::platform::RenderScreen(*state, false, pixels, sourceWidth, sourceHeight);
    const auto t2 = Clock::now();
    const auto layout = retrace::platform::LayoutPicture(width, height, sourceHeight);
    scaler.Prepare(sourceWidth, sourceHeight, layout, width, height);
    scaler.DrawXrgb(pixels.data(), spans ? &changes : nullptr, surface.data(), static_cast<size_t>(width) * 4, written);
    const auto t3 = Clock::now();
    first = false;
    steps.spans += std::chrono::duration<double>(t1 - t0).count();
    steps.convert += std::chrono::duration<double>(t2 - t1).count();
    steps.scale += std::chrono::duration<double>(t3 - t2).count();
    ++steps.presents;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<Window> windows;
  std::vector<std::string> sizes(argv + 1, argv + argc);
  if (sizes.empty()) sizes = {"640x480", "1920x1080", "3840x2160"};
  for (const std::string& size : sizes) {
    int w = 0, h = 0;
    if (std::sscanf(size.c_str(), "%dx%d", &w, &h) != 2 || w <= 0 || h <= 0) {
      std::fprintf(stderr, "present_bench: a size is WxH, not %s\n", size.c_str());
      return 2;
    }
    windows.emplace_back();
    windows.back().width = w;
    windows.back().height = h;
    windows.back().surface.assign(static_cast<size_t>(w) * static_cast<size_t>(h), 0);
  }
  retrace::platform::HeadlessOptions options;
  options.time = retrace::TimeOfDay{12, 0, 0, 0};
  options.echoStdout = false;
  // The window presents at most at the host's refresh, 60 Hz: the ticks where a 60 Hz count moves.
  const double hz = retrace::platform::DisplayHz;
  options.feeds.tick = [&](const retrace::platform::TickFeed& feed) {
    const auto before = static_cast<uint64_t>(static_cast<double>(feed.tick - 1) * 60.0 / hz);
    const auto now = static_cast<uint64_t>(static_cast<double>(feed.tick) * 60.0 / hz);
    if (now == before) return;
    for (Window& window : windows) window.Present(feed.display);
  };
  const int code = retrace::platform::RunHeadless(options, &retrace::ProgramMain);
  if (code != 0) {
    std::fprintf(stderr, "present_bench: the show ended with %d\n", code);
    return 1;
  }
  for (const Window& window : windows) {
    const Steps& s = window.steps;
    const double n = static_cast<double>(s.presents);
    std::printf("%dx%d: %llu presents, %.1f spans each; per present: spans %.1f us, convert %.1f us, scale %.1f us, all %.1f us\n",
                window.width, window.height, static_cast<unsigned long long>(s.presents),
                static_cast<double>(s.spanCount) / n, s.spans / n * 1e6, s.convert / n * 1e6, s.scale / n * 1e6,
                (s.spans + s.convert + s.scale) / n * 1e6);
  }
  return 0;
}
