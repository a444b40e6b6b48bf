// The headless back end: a virtual clock that moves only while the show halts (one display
// frame per halt), scripted keys, and capture of frames, text screens and audio.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/backend.hpp"

namespace retrace::platform {

struct FrameRange {
  uint64_t first;
  uint64_t last;
};

// One tick of the virtual clock as a recorder sees it: the display as it stood through the
// tick (after the show answered the tick's timer interrupt, up to the next halt or the end of
// mode 13h), and the audio rendered for the tick (interleaved 16-bit stereo at `rate`; none,
// with `rate` 0, while no output is open).
struct TickFeed {
  uint64_t tick;  // from 1
  const ScreenState& display;
  const int16_t* stereo;
  size_t frames;
  int rate;
};

// Live feeds for recorders such as the video writer; each runs on the show's thread and may
// throw std::runtime_error to end the run as a failed capture.
struct HeadlessFeeds {
  std::function<void(const TickFeed&)> tick;
  std::function<void(const ScreenState&)> keyWait;  // a text screen waiting for a key, settled
  std::function<void(const ScreenState&)> end;      // the screen the run ends on
  std::function<bool()> stop;  // asked before each tick: true holds Esc down from then on
};

struct HeadlessOptions {
  std::optional<TimeOfDay> time;                 // default: the real time of day
  std::vector<std::string> setupKeys{"enter"};   // enter, esc, up, down, left, right
  std::vector<uint64_t> escTicks;                // Esc down just before these ticks, up one tick later
  std::string rawDir;                            // frame-buffer and DAC bytes per presented frame
  std::string pngDir;                            // the same frames as PNG images
  std::string textDir;                           // every text screen shown, as UTF-8
  std::string wavFile;                           // the run's audio
  std::vector<FrameRange> select;                // frames written; empty: all
  int pngWidth = 0;                              // nonzero: PNG images of this size, fitted
  int pngHeight = 0;                             // as the window fits the screen
  HeadlessFeeds feeds;
  // Test hooks.
  bool coprocessor = true;
  size_t conventionalMemory = 576 * 1024;
  std::map<std::string, uint16_t, std::less<>> failures;  // kit operation → code
  bool trace = false;
  bool echoStdout = true;
  uint64_t maxTicks = 0;  // nonzero: Esc is held from this tick on, so the run ends
};

// What the back end records and reports; filled while the run goes on.
struct HeadlessRecord {
  std::vector<std::string> trace;
  std::string standardOutput;
  std::vector<std::string> textScreens;  // 25 lines each, UTF-8
  uint64_t frames = 0;
  uint64_t ticks = 0;
  uint64_t audioFrames = 0;
  int bells = 0;
};

// Called at each presented frame (k from 1) with the tick it was presented on.
using PresentHook = std::function<void(uint64_t frame, uint64_t tick)>;

// Runs `show` on this thread with the headless back end; returns the program's exit code.
// Throws std::runtime_error when an output cannot be written.
int RunHeadless(const HeadlessOptions& options, void (*show)(), HeadlessRecord* record = nullptr,
                PresentHook onPresent = nullptr);

// Helpers shared with the capture tool.
bool ParseTimeOfDay(const std::string& text, TimeOfDay& out);
bool ParseFrameRanges(const std::string& text, std::vector<FrameRange>& out);
bool WritePng(const std::string& path, const uint8_t* rgb, int width, int height, std::string& error);

}  // namespace retrace::platform
