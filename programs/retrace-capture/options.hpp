// retrace-capture's command line: what it records and how the run goes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/headless/headless.hpp"
#include "programs/retrace-capture/files.hpp"
#include "programs/retrace-capture/video.hpp"

namespace retrace::capture {

struct CaptureOptions {
  platform::HeadlessOptions run;
  FileSettings files;
  std::string logFile;
  VideoSettings video;
  std::optional<unsigned> untilPosition;
  bool help = false;
};

extern const char* const Usage;

// Parses the arguments; a wrong one gives one line on stderr and exit code 2.
CaptureOptions ParseOptions(int argc, char** argv);

// Ticks for --key and frames for --select run from 1 to this.
constexpr uint64_t LargestCount = 4294967295;

// A whole number written in digits alone, from `low` to `high`; false for anything else,
// including a number too large to hold.
bool ParseWhole(const std::string& text, uint64_t low, uint64_t high, uint64_t& out);
bool ParseTimeOfDay(const std::string& text, TimeOfDay& out);
bool ParseFrameRanges(const std::string& text, std::vector<FrameRange>& out);

// One line on stderr ("retrace-capture: ..."), exit code 2.
[[noreturn]] void Fail(const std::string& message);

}  // namespace retrace::capture
