// Frame benchmarks. Each scene's frame is made as the sequencer makes it: the drawing steps,
// the caption, the copy to the screen and the page copy, with the scene's counters advanced
// after each frame; only the wait for the display frame is left out. The baseline is the
// least a frame can cost: two plain 64,000-byte page copies.
//
// Everything runs inside the virtual PC on the headless back end, so the palette's port writes
// and the copy to the screen go through the same machine as in a run. The song is stood in for
// by a clock that moves one display frame per frame, at the song's own row length.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/program.hpp"
#include "app/sequencer.hpp"
#include "music/sound.hpp"
#include "platform/headless/headless.hpp"
#include "platform/monitor/display_clock.hpp"
#include "platform/pc.hpp"
#include "platform/soundkit.hpp"
#include "render/glow.hpp"
#include "render/pages.hpp"
#include "render/tables.hpp"
#include "runtime/heap.hpp"
#include "runtime/random.hpp"
#include "scenes/scene.hpp"
#include "scenes/dot_object.hpp"
#include "scenes/line_web.hpp"
#include "scenes/picture.hpp"
#include "scenes/stretched_picture.hpp"
#include "tests/support/run_in_machine.hpp"

namespace retrace {
namespace {

// ---- The machine ----------------------------------------------------------------------------

// Runs `body` as the program on the headless back end, at a fixed time of day.
void RunInMachine(std::function<void()> body) {
  platform::HeadlessOptions options;
  options.time = TimeOfDay{12, 0, 0, 0};
  testing::RunMachine(std::move(body), options);
}

// The program's start-up without the sound kit and the keyboard: the same buffers, tables,
// palette, backdrop and line web, in the same order.
void StartUp() {
  Randomize();
  ObtainBuffers();
  BuildPalette();
  SetVideoMode(Mode13h);
  SetPaletteScaled(63, Palette);
  PrepareScenes();
}

bool DotObjectLoaded() {
  for (int i = 0; i < VertexCount; ++i)
    if (DotObject[i].X != 0.0f || DotObject[i].Y != 0.0f || DotObject[i].Z != 0.0f) return true;
  return false;
}

// ---- The song, one display frame at a time --------------------------------------------------

// Each scene plays four positions of 64 rows. A row is `speed` ticks at 125 × 2 / 5 ticks a
// second: 0.12 s at speed 6, 0.08 s in the finale at speed 4. A display frame lasts
// DotsPerFrame / DotClockHz s. Channel 6 has an entry on every beat (every fourth row).
struct SongClock {
  uint16_t firstPosition = 0;
  uint16_t limit = 4;
  uint64_t speed = 6;
  uint64_t frames = 0;
};

PlayerInfo SimulatedPlayer{};
SongClock Clock;

void SetClock(uint64_t frames) {
  Clock.frames = frames;
  const uint64_t rows = frames * platform::DotsPerFrame * 125 * 2 / (platform::DotClockHz * 5 * Clock.speed);
  SimulatedPlayer.Position = static_cast<uint16_t>(Clock.firstPosition + rows / 64);
  SimulatedPlayer.Row = static_cast<uint16_t>(rows % 64);
  SimulatedPlayer.Channels[6].Flags = SimulatedPlayer.Row % 4 == 0 ? 0x20 : 0;
}

uint16_t Position() { return PlayerInfoRef->Position; }

// ---- One frame of each scene, as the sequencer makes it ---------------------------------------

// The scene's entry values, as the sequencer sets them when the scene starts. Scene 4 keeps
// the position that scene 3 saw last, as in a run.
void StartScene(int16_t scene) {
  static const uint16_t first[5] = {0, 0, 4, 8, 12};
  Clock.firstPosition = first[scene];
  Clock.limit = static_cast<uint16_t>(first[scene] + 4);
  Clock.speed = scene == 4 ? 4 : 6;
  SetClock(0);
  PlayerInfoRef = &SimulatedPlayer;
  SceneNumber = scene;
  FadeLevel = 63;
  LastPosition = Clock.firstPosition;
  EnterScene(scene);
}

// A frame: the scene's drawing, the sequencer's frame end without the wait (the song's
// status comes from the clock), the scene's advance.
void SceneFrame(int16_t scene) {
  DrawSceneFrame(scene);
  PresentFrame(scene);
  SetClock(Clock.frames + 1);
  AdvanceCaption(scene);
  AdvanceScene(scene);
}

// ---- Benchmarks -----------------------------------------------------------------------------

// Frames of one scene, one per iteration. When the scene's four positions have played it starts
// again from its entry values (outside the timing), so every frame of the scene, its fade
// included, is measured in the proportion a run shows it.
void BM_SceneFrame(benchmark::State& state, int16_t scene) {
  RunInMachine([&] {
    StartUp();
    if (scene == 3 && !DotObjectLoaded()) {
      state.SkipWithError("no point cloud behind the program: scene 3 would draw an empty object");
      return;
    }
    StartScene(scene);
    uint64_t sceneFrames = 0, runs = 0;
    for (auto _ : state) {
      SceneFrame(scene);
      benchmark::ClobberMemory();
      if (Position() >= Clock.limit) {
        state.PauseTiming();
        sceneFrames += Clock.frames;
        ++runs;
        // The line web starts from the middle again, as it does once before scene 1 in a run.
        if (scene == 1) InitLineWeb();
        StartScene(scene);
        state.ResumeTiming();
      }
    }
    state.counters["frames_per_scene"] = runs ? static_cast<double>(sceneFrames) / static_cast<double>(runs)
                                              : static_cast<double>(Clock.frames);
  });
}

void BM_TwoPageCopies(benchmark::State& state) {
  RunInMachine([&] {
    StartUp();
    Page spare = static_cast<Page>(GetMem(PageBytes));
    for (auto _ : state) {
      CopyPage(BackdropPage, WorkPage);
      CopyPage(WorkPage, spare);
      benchmark::ClobberMemory();
    }
  });
}

// ---- Write floors ----------------------------------------------------------------------------

// A scene's frame with what it works out already known: the same pixels written by the same
// drawing steps, the caption, the copy to the screen and the counters, but nothing computed
// that decides where. Scene 3: the three glow dots of every vertex at the screen positions
// taken beforehand for each angle; scene 4: the stretch with the row map taken beforehand for
// each wobble index.
struct Dot {
  int16_t x, y;
};

void BM_WriteFloor(benchmark::State& state, int16_t scene) {
  RunInMachine([&] {
    StartUp();
    if (scene == 3 && !DotObjectLoaded()) {
      state.SkipWithError("no point cloud behind the program");
      return;
    }
    StartScene(scene);
    // What the scene works out, for every value of its counter.
    std::vector<std::vector<Dot>> dots(361);
    std::vector<std::vector<uint8_t>> rowMaps(401);
    std::vector<int16_t> rowCounts(401);
    if (scene == 3) {
      for (int16_t angle = 1; angle <= 360; ++angle) {
        RotateDotObject(angle, angle, angle, 1);
        for (int i = 2; i <= VertexCount - 1; ++i) {
          const Vertex& v = RotatedObject[i - 1];
          const double depth = std::nearbyint(DepthOffset + static_cast<double>(v.Z));
          if (std::fabs(depth) < 1.0) continue;
          dots[static_cast<size_t>(angle)].push_back(
              Dot{static_cast<int16_t>(CentreX + std::trunc(std::nearbyint(256.0 * v.X) / depth)),
                  static_cast<int16_t>(CentreY + std::trunc(std::nearbyint(256.0 * v.Y) / depth))});
        }
      }
    } else {
      for (int16_t w = 1; w <= 400; ++w) {
        WobbleIndex = w;
        BuildRowMap();
        rowMaps[static_cast<size_t>(w)].assign(RowMap, RowMap + 160);
        rowCounts[static_cast<size_t>(w)] = RowCount;
      }
      WobbleIndex = 1;
    }
    for (auto _ : state) {
      CopyPage(BackdropPage, WorkPage);
      if (scene == 3) {
        for (const Dot& d : dots[static_cast<size_t>(DotAngle)]) {
          GlowDot(static_cast<int16_t>(d.x - 1), static_cast<int16_t>(d.y - 1), WorkPage);
          GlowDot(static_cast<int16_t>(d.x + 1), static_cast<int16_t>(d.y + 1), WorkPage);
          GlowDot(d.x, d.y, WorkPage);
        }
        DrawCaption(static_cast<int16_t>(CaptionStep + 6), 0, static_cast<int16_t>(20 * CaptionStep));
      } else {
        std::memcpy(RowMap, rowMaps[static_cast<size_t>(WobbleIndex)].data(), 160);
        RowCount = rowCounts[static_cast<size_t>(WobbleIndex)];
        DrawStretchedPicture();
        DrawCaption(static_cast<int16_t>(CaptionStep + 9), 160, static_cast<int16_t>(50 + 25 * CaptionStep));
      }
      PresentFrame(scene);
      SetClock(Clock.frames + 1);
      AdvanceCaption(scene);
      AdvanceScene(scene);
      benchmark::ClobberMemory();
      if (Position() >= Clock.limit) {
        state.PauseTiming();
        StartScene(scene);
        state.ResumeTiming();
      }
    }
  });
}

BENCHMARK(BM_TwoPageCopies);
BENCHMARK_CAPTURE(BM_SceneFrame, 1_line_web, int16_t{1});
BENCHMARK_CAPTURE(BM_SceneFrame, 2_picture, int16_t{2});
BENCHMARK_CAPTURE(BM_SceneFrame, 3_dot_object, int16_t{3});
BENCHMARK_CAPTURE(BM_SceneFrame, 4_stretched_picture, int16_t{4});
BENCHMARK_CAPTURE(BM_WriteFloor, 3_dot_object, int16_t{3});
BENCHMARK_CAPTURE(BM_WriteFloor, 4_stretched_picture, int16_t{4});

// ---- Summary --------------------------------------------------------------------------------

// The console table, then each benchmark's time per frame as a multiple of the baseline's.
// With repetitions the median is used.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      const std::string name = run.run_name.str();
      Result& result = results_[name];
      if (!result.seen) order_.push_back(name);
      result.seen = true;
      if (median || !result.median) result.time = run.GetAdjustedRealTime();
      result.median = result.median || median;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    const std::string base = "BM_TwoPageCopies";
    if (!results_.count(base)) return;
    const double baseline = results_[base].time;
    std::printf("\n%-40s %12s %10s\n", "frame", "ns/frame", "x baseline");
    for (const std::string& name : order_) {
      const double t = results_[name].time;
      std::printf("%-40s %12.0f %10.2f%s\n", name.c_str(), t, t / baseline,
                  name == base || t <= 4.0 * baseline ? "" : "   over 4 x");
    }
    // Each scene against its own write floor.
    for (const std::string& name : order_) {
      const std::string prefix = "BM_WriteFloor/";
      if (name.compare(0, prefix.size(), prefix) != 0) continue;
      const std::string frame = "BM_SceneFrame/" + name.substr(prefix.size());
      if (!results_.count(frame)) continue;
      if (name == order_.front()) continue;
      std::printf("%-40s %12s %10.2f x its write floor\n", frame.c_str(), "",
                  results_[frame].time / results_[name].time);
    }
    std::fflush(stdout);
  }

 private:
  struct Result {
    bool seen = false;
    bool median = false;
    double time = 0.0;
  };
  std::vector<std::string> order_;
  std::map<std::string, Result> results_;
};

}  // namespace
}  // namespace retrace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  retrace::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
