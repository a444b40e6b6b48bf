// retrace-capture: runs the show on the headless back end and records what it shows and plays.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "app/capture_probe.hpp"
#include "app/program.hpp"
#include "platform/headless/headless.hpp"
#include "platform/host/arguments.hpp"
#include "platform/host/console.hpp"
#include "platform/standard_streams.hpp"
#include "programs/retrace-capture/cleanup.hpp"
#include "programs/retrace-capture/files.hpp"
#include "programs/retrace-capture/options.hpp"
#include "programs/retrace-capture/video.hpp"

namespace {

using namespace retrace::capture;

// The last scene runs until the song reaches this position.
constexpr unsigned ShowEndPosition = 16;
constexpr unsigned RowsPerPosition = 64;

// One line on a terminal, redrawn: frames, song position, time left.
class Progress {
 public:
  Progress(bool on, double total) : on_(on), total_(total), start_(Clock::now()), last_(start_) {}
  bool On() const { return on_; }

  // `stage` replaces the time left: what the tool does after the run, or the time it took.
  void Update(uint64_t frames, unsigned position, unsigned row, double done, const char* stage = nullptr) {
    if (!on_) return;
    const auto now = Clock::now();
    const bool final = stage && !*stage;
    if (!stage && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    const double fraction = std::clamp(done / total_, 0.0, 1.0);
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    char bar[21];
    const int filled = static_cast<int>(fraction * 20);
    for (int i = 0; i < 20; ++i) bar[i] = i < filled ? '#' : '-';
    bar[20] = 0;
    char left[64] = "--:--";
    if (final) {
      std::snprintf(left, sizeof left, "took %d:%02d", static_cast<int>(elapsed) / 60, static_cast<int>(elapsed) % 60);
    } else if (stage) {
      std::snprintf(left, sizeof left, "%s", stage);
    } else if (fraction > 0.01) {
      const int seconds = static_cast<int>(elapsed * (1 - fraction) / fraction + 0.5);
      std::snprintf(left, sizeof left, "%d:%02d left", seconds / 60, seconds % 60);
    }
    std::fprintf(stderr, "\r[%s] %3d%%  frame %6llu  position %2u row %2u  %s\x1b[K%s", bar,
                 static_cast<int>(fraction * 100), static_cast<unsigned long long>(frames), position, row, left,
                 final ? "\n" : "");
    std::fflush(stderr);
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool on_;
  double total_;
  Clock::time_point start_, last_;
};

}  // namespace

// Every way out: a signal ends the run through the clean-up (cleanup.hpp) with 128 + N; a
// file that cannot be written ends it with one line and code 2, its temporary file removed;
// console text that cannot be written to standard output, with one line and code 1;
// otherwise the show's own exit code.
int main(int argc, char** argv) {
  retrace::platform::PrepareConsole();  // Windows: UTF-8 on the console
  retrace::platform::Utf8Arguments(argc, argv);
  // Closed standard descriptors would otherwise be taken by the first files opened.
  retrace::platform::OpenClosedStandardDescriptors();
  InstallCleanup();
  CaptureOptions o = ParseOptions(argc, argv);
  if (o.help) return retrace::platform::WriteHelp(Usage, "retrace-capture");

  int code = 0;
  // Everything the run writes lives in this block: whatever way it is left, what is not
  // complete is dropped (each output's destructor) before the message.
  std::string failure;
  bool progressOn = false;
  try {
    OutputFile log;
    if (!o.logFile.empty()) log.Open(o.logFile);
    std::unique_ptr<VideoRecorder> recorder;
    if (!o.video.path.empty()) recorder = std::make_unique<VideoRecorder>(o.video);
    FileRecorder files(o.files);
    files.Attach(o.run.feeds);
    if (recorder) {
      o.run.feeds.keyWait = [&](const retrace::platform::ScreenState& s) { recorder->KeyWait(s); };
      o.run.feeds.end = [&](const retrace::platform::ScreenState& s) { recorder->End(s); };
    }

    // Progress on a terminal: the share of the show done, by song position or by ticks.
    double total = ShowEndPosition;
    if (o.untilPosition) total = std::max(1u, *o.untilPosition);
    if (o.run.maxTicks) total = static_cast<double>(o.run.maxTicks);
    Progress progress(recorder && isatty(STDERR_FILENO), total);
    progressOn = progress.On();
    SetProgressShown(progressOn);
    retrace::CaptureProbe probe{};
    bool stop = false;
    if (recorder) {
      o.run.feeds.tick = [&](const retrace::platform::TickFeed& feed) {
        recorder->Tick(feed);
        const double done = o.run.maxTicks ? static_cast<double>(feed.tick)
                                             : probe.position + static_cast<double>(probe.row) / RowsPerPosition;
        progress.Update(recorder->Frames(), probe.position, probe.row, done);
      };
    }
    if (o.untilPosition) o.run.feeds.stop = [&stop] { return stop; };

    retrace::platform::PresentHook hook;
    if (log.IsOpen() || recorder || o.untilPosition) {
      hook = [&](uint64_t frame, uint64_t tick) {
        probe = retrace::ReadCaptureProbe();
        if (o.untilPosition && probe.position >= *o.untilPosition) stop = true;
        if (!log.IsOpen()) return;
        char line[256];
        const int n = std::snprintf(
            line, sizeof line,
            "{\"frame\":%llu,\"tick\":%llu,\"scene\":%d,\"position\":%u,\"row\":%u,\"caption_step\":%d,"
            "\"fade_level\":%d}\n",
            static_cast<unsigned long long>(frame), static_cast<unsigned long long>(tick), probe.scene,
            probe.position, probe.row, probe.captionStep, probe.fadeLevel);
        log.Write(line, static_cast<size_t>(n));
      };
    }
    code = retrace::platform::RunHeadless(o.run, &retrace::ProgramMain, nullptr, hook);
    if (recorder) {
      progress.Update(recorder->Frames(), probe.position, probe.row, total, "putting the sound beside the pictures");
      recorder->Finish();
      progress.Update(recorder->Frames(), probe.position, probe.row, total, "");
    }
    files.Finish();
    log.Commit();
  } catch (const std::bad_alloc&) {
    failure = "out of memory";
  } catch (const std::exception& e) {
    failure = e.what();
  }
  SetProgressShown(false);
  if (!failure.empty()) {
    if (progressOn) std::fputc('\n', stderr);
    std::fprintf(stderr, "retrace-capture: %s\n", failure.c_str());
    return 2;
  }
  return retrace::platform::CheckStandardOutput(code, "retrace-capture");
}
