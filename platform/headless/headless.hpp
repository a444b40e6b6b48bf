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

struct HeadlessOptions {
  std::optional<TimeOfDay> time;                 // default: the real time of day
  std::vector<std::string> setupKeys{"enter"};   // enter, esc, up, down, left, right
  std::vector<uint64_t> escTicks;                // Esc down just before these ticks, up one tick later
  std::string rawDir;                            // frame-buffer and DAC bytes per presented frame
  std::string pngDir;                            // the same frames as PNG images
  std::string textDir;                           // every text screen shown, as UTF-8
  std::string wavFile;                           // the run's audio
  std::vector<FrameRange> select;                // frames written; empty: all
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
