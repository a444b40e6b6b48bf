// retrace-capture: runs the show on the headless back end and records what it shows and plays.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/capture_probe.hpp"
#include "app/program.hpp"
#include "platform/headless/headless.hpp"
#include "programs/retrace-capture/files.hpp"
#include "programs/retrace-capture/options.hpp"
#include "programs/retrace-capture/video.hpp"

namespace {

using namespace retrace::capture;

// The last scene runs until the song reaches this position.
constexpr unsigned ShowEndPosition = 16;
constexpr unsigned RowsPerPosition = 64;

// Unfinished files go when the capture is interrupted.
char interruptedParts[2][4096];

void OnInterrupt(int signal) {
  VideoRecorder::RemoveAfterSignal();
  for (const char* path : interruptedParts)
    if (path[0]) unlink(path);
  ::signal(signal, SIG_DFL);
  raise(signal);
}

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

int main(int argc, char** argv) {
  CaptureOptions o = ParseOptions(argc, argv);
  if (o.help) {
    std::fputs(Usage, stdout);
    return 0;
  }

  FileRecorder files(o.files);
  files.Attach(o.run.feeds);

  std::unique_ptr<FILE, int (*)(FILE*)> log(nullptr, &std::fclose);
  const std::string logPart = o.logFile + ".part";
  if (!o.logFile.empty()) {
    log.reset(std::fopen(logPart.c_str(), "w"));
    if (!log) Fail("--log: cannot write " + o.logFile);
  }

  std::unique_ptr<VideoRecorder> recorder;
  if (!o.video.path.empty()) {
    recorder = std::make_unique<VideoRecorder>(o.video);
    // A closed encoder shows as a failed write, not as a signal.
    signal(SIGPIPE, SIG_IGN);
    if (!o.logFile.empty()) std::snprintf(interruptedParts[0], sizeof interruptedParts[0], "%s", logPart.c_str());
    if (!o.files.wavFile.empty())
      std::snprintf(interruptedParts[1], sizeof interruptedParts[1], "%s.part", o.files.wavFile.c_str());
    signal(SIGINT, OnInterrupt);
    signal(SIGTERM, OnInterrupt);
    o.run.feeds.keyWait = [&](const retrace::platform::ScreenState& s) { recorder->KeyWait(s); };
    o.run.feeds.end = [&](const retrace::platform::ScreenState& s) { recorder->End(s); };
  }

  // Progress on a terminal: the share of the show done, by song position or by ticks.
  double total = ShowEndPosition;
  if (o.untilPosition) total = std::max(1u, *o.untilPosition);
  if (o.run.maxTicks) total = static_cast<double>(o.run.maxTicks);
  Progress progress(recorder && isatty(STDERR_FILENO), total);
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
  if (log || recorder || o.untilPosition) {
    hook = [&](uint64_t frame, uint64_t tick) {
      probe = retrace::ReadCaptureProbe();
      if (o.untilPosition && probe.position >= *o.untilPosition) stop = true;
      if (!log) return;
      std::fprintf(log.get(),
                   "{\"frame\":%llu,\"tick\":%llu,\"scene\":%d,\"position\":%u,\"row\":%u,\"caption_step\":%d,"
                   "\"fade_level\":%d}\n",
                   static_cast<unsigned long long>(frame), static_cast<unsigned long long>(tick), probe.scene,
                   probe.position, probe.row, probe.captionStep, probe.fadeLevel);
    };
  }
  int code = 0;
  try {
    code = retrace::platform::RunHeadless(o.run, &retrace::ProgramMain, nullptr, hook);
    files.Finish();
    if (recorder) {
      progress.Update(recorder->Frames(), probe.position, probe.row, total, "putting the sound beside the pictures");
      recorder->Finish();
    }
  } catch (const std::exception& e) {
    files.Abandon();
    if (log) std::remove(logPart.c_str());
    if (recorder) recorder->Abandon();
    if (progress.On()) std::fputc('\n', stderr);
    std::fprintf(stderr, "retrace-capture: %s\n", e.what());
    return 2;
  }
  if (recorder) progress.Update(recorder->Frames(), probe.position, probe.row, total, "");
  if (log) {
    if (std::fclose(log.release()) != 0 || std::rename(logPart.c_str(), o.logFile.c_str()) != 0) {
      std::remove(logPart.c_str());
      Fail("--log: cannot write " + o.logFile);
    }
  }
  return code;
}
