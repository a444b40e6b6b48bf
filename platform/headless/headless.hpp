// The headless back end: a virtual clock that moves only while the show halts (one display
// frame per halt), scripted keys, and feeds of what the run shows and plays for recorders.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/backend.hpp"
#include "platform/machine.hpp"

namespace retrace::platform {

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
  // Each presented frame k (from 1) as it stood until the next halt or the end of mode 13h:
  // the page as copied, the DAC as it was then.
  std::function<void(uint64_t frame, const ScreenState&)> frame;
  // Each new text screen n (from 1): 25 lines of UTF-8.
  std::function<void(size_t number, const std::string& text)> textScreen;
  // The audio output opened at `rate`; then everything it plays, 16-bit stereo.
  std::function<void(int rate)> audioOpen;
  std::function<void(const int16_t* stereo, size_t frames)> audio;
  // The song started: the standard S3M image its player was given (valid during the call).
  std::function<void(const uint8_t* s3m, size_t size)> song;
};

struct HeadlessOptions {
  std::optional<TimeOfDay> time;                 // default: the real time of day
  std::vector<std::string> setupKeys{"enter"};   // enter, esc, up, down, left, right
  std::vector<uint64_t> escTicks;                // Esc down just before these ticks, up one tick later
  HeadlessFeeds feeds;
  // Test hooks.
  bool coprocessor = true;
  size_t conventionalMemory = 576 * 1024;
  std::map<std::string, uint16_t, std::less<>> failures;  // kit operation → code
  bool trace = false;
  bool echoStdout = true;  // console text to standard output, problems to standard error
  // Served as the program's own file instead of the real one; a name that cannot be opened
  // is a file that cannot be opened.
  std::optional<std::string> programFile;
  uint64_t maxTicks = 0;  // nonzero: Esc is held from this tick on, so the run ends
};

// What the back end records and reports; filled while the run goes on.
struct HeadlessRecord {
  std::vector<std::string> trace;
  std::string standardOutput;
  std::vector<std::string> problems;  // ReportProblem's lines
  std::vector<std::string> textScreens;  // 25 lines each, UTF-8
  uint64_t frames = 0;
  uint64_t ticks = 0;
  uint64_t audioFrames = 0;
  int bells = 0;
};

// Called at each presented frame (k from 1) with the tick it was presented on.
using PresentHook = std::function<void(uint64_t frame, uint64_t tick)>;

// Runs `show` on this thread with the headless back end; returns the program's exit code.
// An exception thrown by a feed ends the run and reaches the caller.
int RunHeadless(const HeadlessOptions& options, void (*show)(), HeadlessRecord* record = nullptr,
                PresentHook onPresent = nullptr);

// Text cells as UTF-8: 25 lines, trailing blanks dropped.
std::string TextScreenUtf8(const ScreenState& screen);

}  // namespace retrace::platform
