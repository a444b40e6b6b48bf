// retrace-capture: runs the show on the headless back end and records what it shows and plays.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/capture_probe.hpp"
#include "app/program.hpp"
#include "platform/headless/headless.hpp"
#include "programs/retrace-capture/encoder_process.hpp"
#include "programs/retrace-capture/video.hpp"

namespace {

using retrace::platform::HeadlessOptions;
using namespace retrace::capture;

// The last scene runs until the song reaches this position.
constexpr unsigned ShowEndPosition = 16;
constexpr unsigned RowsPerPosition = 64;

const char* const Usage =
    "usage: retrace-capture [options]\n"
    "Runs the show without a window, on a virtual clock, and records it.\n"
    "\n"
    "  --time HH:MM:SS.hh     time of day the run sees (default: now)   e.g. --time 12:00:00.00\n"
    "  --setup-keys LIST      keys for the setup screen, comma-separated from\n"
    "                         enter, esc, up, down, left, right (default: enter)\n"
    "                                                                   e.g. --setup-keys down,down,right,enter\n"
    "  --key esc@N            press Esc just before tick N, release it a tick later (repeatable)\n"
    "                                                                   e.g. --key esc@700\n"
    "  --raw DIR              each presented frame k as DIR/NNNNNN.raw: 64,000 frame-buffer bytes,\n"
    "                         then the 768 DAC bytes (6-bit)            e.g. --raw /tmp/frames\n"
    "  --png DIR              the same frames as PNG images: 320 x 200 in the palette's colours, or\n"
    "                         with --size what the display shows at that size\n"
    "                                                                   e.g. --png /tmp/png --size 640x480\n"
    "  --select LIST          limit --raw/--png to these frames          e.g. --select 1-100,250,900-910\n"
    "  --log FILE             one JSON object per presented frame        e.g. --log run.jsonl\n"
    "  --text DIR             every text screen as DIR/NNNNNN.txt (UTF-8, 25 lines)\n"
    "                                                                   e.g. --text /tmp/screens\n"
    "  --wav FILE             the run's audio, 16-bit PCM stereo         e.g. --wav show.wav\n"
    "  --video FILE           the run as a video through ffmpeg: the setup screen and the credits held,\n"
    "                         the show at the display's 70.086 frames a second with its song;\n"
    "                         .mp4/.m4v/.mov: H.264 and AAC; .mkv: the same, or see --lossless\n"
    "                                                                   e.g. --video show.mp4\n"
    "  --lossless             with --video FILE.mkv: FFV1 pictures and FLAC sound, exact\n"
    "                                                                   e.g. --video show.mkv --lossless\n"
    "  --size WxH             picture size for --video (default 1440 x 1080) and --png: the screen\n"
    "                         fitted at 4:3, letterboxed, as the window shows it\n"
    "                                                                   e.g. --size 1920x1080\n"
    "  --hold-text SECONDS    how long --video holds the setup screen and the credits (default 3)\n"
    "                                                                   e.g. --hold-text 5\n"
    "  --seconds N            end the show after N seconds, through its normal shutdown (Esc held)\n"
    "                                                                   e.g. --seconds 10\n"
    "  --until-position P     end the show when the song reaches position P, the same way\n"
    "                                                                   e.g. --until-position 4\n"
    "  --help                 this text\n"
    "\n"
    "Standard output gets what the show writes to its console; the exit code is the show's.\n"
    "Wrong options and outputs that cannot be written give exit code 2. Files appear under their\n"
    "names only when complete.\n";

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "retrace-capture: %s\n", message.c_str());
  std::exit(2);
}

void RequireDirectory(const std::string& dir, const char* option) {
  struct stat st{};
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) Fail(std::string(option) + ": no such folder: " + dir);
  if (access(dir.c_str(), W_OK | X_OK) != 0) Fail(std::string(option) + ": folder not writable: " + dir);
}

bool ParseSize(const std::string& text, int& width, int& height) {
  const size_t x = text.find('x');
  if (x == std::string::npos || x == 0 || x + 1 == text.size() || x > 4 || text.size() - x - 1 > 4) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (i != x && !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  width = std::stoi(text.substr(0, x));
  height = std::stoi(text.substr(x + 1));
  return width >= 16 && height >= 16 && width <= 8192 && height <= 8192;
}

bool ParseNumber(const std::string& text, double& out) {
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return !text.empty() && end == text.c_str() + text.size() && std::isfinite(out);
}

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

void RequireWritableFile(const std::string& path, const char* option) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  struct stat st{};
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || access(dir.c_str(), W_OK | X_OK) != 0)
    Fail(std::string(option) + ": cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  HeadlessOptions options;
  std::string logFile;
  bool keysGiven = false;
  VideoSettings video;
  bool sizeGiven = false;
  double seconds = 0;
  std::optional<unsigned> untilPosition;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Fail(arg + " needs a value (see --help)");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(Usage, stdout);
      return 0;
    } else if (arg == "--time") {
      retrace::TimeOfDay t{};
      const std::string v = value();
      if (!retrace::platform::ParseTimeOfDay(v, t)) Fail("--time: expected HH:MM:SS.hh, got '" + v + "'");
      options.time = t;
    } else if (arg == "--setup-keys") {
      const std::string v = value();
      if (!keysGiven) options.setupKeys.clear();
      keysGiven = true;
      size_t at = 0;
      while (true) {
        const size_t comma = v.find(',', at);
        const std::string key = v.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (key != "enter" && key != "esc" && key != "up" && key != "down" && key != "left" && key != "right")
          Fail("--setup-keys: unknown key '" + key + "' (enter, esc, up, down, left, right)");
        options.setupKeys.push_back(key);
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
    } else if (arg == "--key") {
      const std::string v = value();
      unsigned long long tick = 0;
      int used = 0;
      if (std::sscanf(v.c_str(), "esc@%llu%n", &tick, &used) != 1 || used != static_cast<int>(v.size()) || tick == 0)
        Fail("--key: expected esc@N with N a tick from 1, got '" + v + "'");
      options.escTicks.push_back(tick);
    } else if (arg == "--raw") {
      options.rawDir = value();
      RequireDirectory(options.rawDir, "--raw");
    } else if (arg == "--png") {
      options.pngDir = value();
      RequireDirectory(options.pngDir, "--png");
    } else if (arg == "--text") {
      options.textDir = value();
      RequireDirectory(options.textDir, "--text");
    } else if (arg == "--select") {
      const std::string v = value();
      if (!retrace::platform::ParseFrameRanges(v, options.select))
        Fail("--select: expected frames like 1-100,250,900-910, got '" + v + "'");
    } else if (arg == "--log") {
      logFile = value();
      RequireWritableFile(logFile, "--log");
    } else if (arg == "--wav") {
      options.wavFile = value();
      RequireWritableFile(options.wavFile, "--wav");
    } else if (arg == "--video") {
      video.path = value();
      if (!ContainerForName(video.path, video.container))
        Fail("--video: name the file .mp4, .m4v, .mov or .mkv, got '" + video.path + "'");
      RequireWritableFile(video.path, "--video");
    } else if (arg == "--lossless") {
      video.lossless = true;
    } else if (arg == "--size") {
      const std::string v = value();
      if (!ParseSize(v, video.width, video.height))
        Fail("--size: expected WIDTHxHEIGHT from 16x16 to 8192x8192, got '" + v + "'");
      sizeGiven = true;
    } else if (arg == "--hold-text") {
      const std::string v = value();
      if (!ParseNumber(v, video.holdSeconds) || video.holdSeconds < 0 || video.holdSeconds > 3600)
        Fail("--hold-text: expected seconds from 0 to 3600, got '" + v + "'");
    } else if (arg == "--seconds") {
      const std::string v = value();
      if (!ParseNumber(v, seconds) || seconds <= 0 || seconds > 86400)
        Fail("--seconds: expected a number of seconds above 0, got '" + v + "'");
      options.maxTicks = std::max<uint64_t>(1, FramesIn(seconds));
    } else if (arg == "--until-position") {
      const std::string v = value();
      unsigned p = 0;
      int used = 0;
      if (std::sscanf(v.c_str(), "%u%n", &p, &used) != 1 || used != static_cast<int>(v.size()) || p > 255 ||
          !std::isdigit(static_cast<unsigned char>(v[0])))
        Fail("--until-position: expected a song position from 0 to 255, got '" + v + "'");
      untilPosition = p;
    } else {
      Fail("unknown option '" + arg + "' (see --help)");
    }
  }
  if (video.path.empty() && video.lossless) Fail("--lossless goes with --video");
  if (!video.path.empty()) {
    if (video.lossless && video.container != Container::Matroska)
      Fail("--lossless: the lossless video is Matroska; name the file .mkv");
    if (!video.lossless && (video.width % 2 || video.height % 2))
      Fail("--size: H.264 needs an even width and height, got " + std::to_string(video.width) + "x" +
           std::to_string(video.height));
    video.encoder = FindOnPath("ffmpeg");
    if (video.encoder.empty())
      Fail("--video needs ffmpeg, which is not installed (no 'ffmpeg' on PATH); install the ffmpeg package");
  }
  if (sizeGiven && !options.pngDir.empty()) {
    options.pngWidth = video.width;
    options.pngHeight = video.height;
  }

  std::unique_ptr<FILE, int (*)(FILE*)> log(nullptr, &std::fclose);
  const std::string logPart = logFile + ".part";
  if (!logFile.empty()) {
    log.reset(std::fopen(logPart.c_str(), "w"));
    if (!log) Fail("--log: cannot write " + logFile);
  }

  std::unique_ptr<VideoRecorder> recorder;
  if (!video.path.empty()) {
    recorder = std::make_unique<VideoRecorder>(video);
    // A closed encoder shows as a failed write, not as a signal.
    signal(SIGPIPE, SIG_IGN);
    if (!logFile.empty()) std::snprintf(interruptedParts[0], sizeof interruptedParts[0], "%s", logPart.c_str());
    if (!options.wavFile.empty())
      std::snprintf(interruptedParts[1], sizeof interruptedParts[1], "%s.part", options.wavFile.c_str());
    signal(SIGINT, OnInterrupt);
    signal(SIGTERM, OnInterrupt);
    options.feeds.keyWait = [&](const retrace::platform::ScreenState& s) { recorder->KeyWait(s); };
    options.feeds.end = [&](const retrace::platform::ScreenState& s) { recorder->End(s); };
  }

  // Progress on a terminal: the share of the show done, by song position or by ticks.
  double total = ShowEndPosition;
  if (untilPosition) total = std::max(1u, *untilPosition);
  if (options.maxTicks) total = static_cast<double>(options.maxTicks);
  Progress progress(recorder && isatty(STDERR_FILENO), total);
  retrace::CaptureProbe probe{};
  bool stop = false;
  if (recorder) {
    options.feeds.tick = [&](const retrace::platform::TickFeed& feed) {
      recorder->Tick(feed);
      const double done = options.maxTicks ? static_cast<double>(feed.tick)
                                           : probe.position + static_cast<double>(probe.row) / RowsPerPosition;
      progress.Update(recorder->Frames(), probe.position, probe.row, done);
    };
  }
  if (untilPosition) options.feeds.stop = [&stop] { return stop; };

  retrace::platform::PresentHook hook;
  if (log || recorder || untilPosition) {
    hook = [&](uint64_t frame, uint64_t tick) {
      probe = retrace::ReadCaptureProbe();
      if (untilPosition && probe.position >= *untilPosition) stop = true;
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
    code = retrace::platform::RunHeadless(options, &retrace::ProgramMain, nullptr, hook);
    if (recorder) {
      progress.Update(recorder->Frames(), probe.position, probe.row, total, "putting the sound beside the pictures");
      recorder->Finish();
    }
  } catch (const std::exception& e) {
    if (log) std::remove(logPart.c_str());
    if (recorder) recorder->Abandon();
    if (progress.On()) std::fputc('\n', stderr);
    std::fprintf(stderr, "retrace-capture: %s\n", e.what());
    return 2;
  }
  if (recorder) progress.Update(recorder->Frames(), probe.position, probe.row, total, "");
  if (log) {
    if (std::fclose(log.release()) != 0 || std::rename(logPart.c_str(), logFile.c_str()) != 0) {
      std::remove(logPart.c_str());
      Fail("--log: cannot write " + logFile);
    }
  }
  return code;
}
