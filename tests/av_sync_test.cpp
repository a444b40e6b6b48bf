// Picture and sound in step, measured end to end. The window plays to a PulseAudio server of
// the test's own (a null sink) on an X server of its own; one ffmpeg records both the sink's
// monitor and a patch of the screen, so that one clock stamps them. The same run captured
// losslessly by retrace-capture is exact by design and is the reference:
//   - the recorded sound is the capture's sound sample for sample; where it lies in the
//     recording maps the capture's time onto the recording's;
//   - scene 1's beat pulse snaps the green back to full a fixed time after a stroke; each snap
//     in the recording is compared with the same snap of the capture, mapped through the sound.
// The median difference is the offset (sound minus picture); a break in the sound's mapping
// is a dropout. Without a sound server the test fails: it cannot measure what it came for.
#include "tests/support/pulse_server.hpp"
#include "tests/support/window_harness.hpp"

#include <cmath>
#include <cstdio>
#include <iomanip>
#include <map>
#include <optional>
#include <memory>
#include <sstream>

namespace retrace::window_testing {
namespace {

const std::string Capture = RETRACE_BINARY_DIR "/retrace-capture";
constexpr int Rate = 44100;
// The window and the capture at one size: the patch looked at is the same pixels in both.
constexpr int Width = 320, Height = 240;
constexpr int Patch = 96, PatchX = (Width - Patch) / 2, PatchY = (Height - Patch) / 2;

std::string Read(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

struct Video {
  std::vector<double> pts;    // seconds
  std::vector<double> green;  // mean green of the patch
};

// The patch of every frame of `file`'s picture, and the frames' stamps.
Video ReadVideo(const std::string& file, bool crop) {
  Video v;
  std::istringstream stamps(Read("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 '" +
                                 file + "'"));
  for (double t; stamps >> t;) v.pts.push_back(t);
  const std::string filter =
      crop ? " -vf crop=" + std::to_string(Patch) + ":" + std::to_string(Patch) + ":" + std::to_string(PatchX) + ":" +
                 std::to_string(PatchY)
           : "";
  const std::string raw = Read("ffmpeg -v error -copyts -i '" + file + "' -map 0:v:0" + filter +
                               " -fps_mode passthrough -f rawvideo -pix_fmt rgb24 -");
  const size_t frame = static_cast<size_t>(Patch) * Patch * 3;
  const size_t frames = std::min(v.pts.size(), raw.size() / frame);
  v.pts.resize(frames);
  for (size_t f = 0; f < frames; ++f) {
    uint64_t sum = 0;
    for (size_t i = 1; i < frame; i += 3) sum += static_cast<uint8_t>(raw[f * frame + i]);
    v.green.push_back(static_cast<double>(sum) / (frame / 3));
  }
  return v;
}

struct Audio {
  double start = 0;             // stamp of the first sample, seconds
  std::vector<int16_t> stereo;  // interleaved
  size_t Frames() const { return stereo.size() / 2; }
  double Time(size_t frame) const { return start + static_cast<double>(frame) / Rate; }
};

// A capture's sound is continuous from its first stamp. A recording's stamps come from the
// sound server's clock and settle after a second or two; the samples themselves are steady,
// so one start is fitted to the settled stamps.
Audio ReadAudio(const std::string& file, bool recording) {
  Audio a;
  const std::string raw = Read("ffmpeg -v error -copyts -i '" + file + "' -map 0:a:0 -f s16le -ac 2 -ar 44100 -");
  a.stereo.resize(raw.size() / 2);
  std::memcpy(a.stereo.data(), raw.data(), a.stereo.size() * 2);
  if (!recording) {
    a.start = std::stod("0" + Read("ffprobe -v error -select_streams a:0 -show_entries stream=start_time -of csv=p=0 '" +
                                   file + "'"));
    return a;
  }
  std::istringstream packets(Read("ffprobe -v error -select_streams a:0 -show_entries packet=pts,duration -of csv=p=0 '" +
                                  file + "'"));
  std::vector<double> starts;
  int64_t first = -1, counted = 0;
  for (std::string line; std::getline(packets, line);) {
    int64_t pts = 0, duration = 0;
    if (std::sscanf(line.c_str(), "%ld,%ld", &pts, &duration) != 2) continue;
    if (first < 0) first = pts;
    if (pts - first > 2 * Rate) starts.push_back(static_cast<double>(pts - counted) / Rate);
    counted += duration;
  }
  if (starts.empty()) return a;
  std::nth_element(starts.begin(), starts.begin() + static_cast<long>(starts.size() / 2), starts.end());
  a.start = starts[starts.size() / 2];
  return a;
}

// Times at which the green snaps back: from below 35 % of its usual level to above 70 %.
std::vector<double> Snaps(const Video& v) {
  std::vector<double> sorted = v.green;
  std::sort(sorted.begin(), sorted.end());
  const double high = sorted.empty() ? 0 : sorted[sorted.size() * 9 / 10];
  std::vector<double> out;
  for (size_t i = 3; i < v.green.size(); ++i) {
    const double before = std::min({v.green[i - 1], v.green[i - 2], v.green[i - 3]});
    if (before < 0.35 * high && v.green[i] > 0.7 * high && v.green[i - 1] <= 0.7 * high &&
        (out.empty() || v.pts[i] - out.back() > 0.2))
      out.push_back(v.pts[i]);
  }
  return out;
}

// Where `length` frames of `reference` from `at` lie in `heard` between `from` and `to`:
// every place where they are equal, sample for sample.
std::vector<size_t> Find(const Audio& reference, size_t at, size_t length, const Audio& heard, size_t from, size_t to) {
  std::vector<size_t> found;
  to = std::min(to, heard.Frames() >= length ? heard.Frames() - length : 0);
  const int16_t* key = &reference.stereo[2 * at];
  for (size_t p = from; p <= to; ++p) {
    if (heard.stereo[2 * p] != key[0] || heard.stereo[2 * p + 1] != key[1]) continue;
    if (std::memcmp(&heard.stereo[2 * p], key, length * 4) == 0) found.push_back(p);
  }
  return found;
}

struct Measurement {
  int windows = 0;          // stretches of the capture's sound looked for
  int located = 0;          // found in the recording
  int breaks = 0;           // between two located stretches the mapping moved: a dropout
  int gaps = 0;             // stretches of 1 ms or more where the recording is not the capture
  std::vector<std::pair<double, double>> gapsAt;  // each gap: its start (recording's s), length (ms)
  double compared = 0;      // seconds of sound compared sample for sample
  std::vector<double> offsets;  // ms, sound minus picture, one per snap
  double Median() const {
    std::vector<double> s = offsets;
    std::sort(s.begin(), s.end());
    return s.empty() ? 1e9 : s[s.size() / 2];
  }
};

Measurement Measure(const Video& refVideo, const Audio& refAudio, const Video& video, const Audio& audio) {
  Measurement m;
  const std::vector<double> refSnaps = Snaps(refVideo), snaps = Snaps(video);
  if (refSnaps.empty() || snaps.empty()) return m;
  // The mapping from the capture's time to the recording's, every quarter second.
  std::vector<std::pair<double, double>> map;  // capture time, recording time
  std::optional<int64_t> shift;                // recording frame minus capture frame
  constexpr size_t Length = 1024;
  const size_t first = static_cast<size_t>(std::max(0.0, (refSnaps.front() - refAudio.start - 1) * Rate));
  const size_t last = std::min(refAudio.Frames() - Length, static_cast<size_t>((refSnaps.back() - refAudio.start + 1) * Rate));
  for (size_t at = first; at < last; at += Rate / 4) {
    bool loud = false;
    for (size_t i = 2 * at; i < 2 * (at + Length); ++i) loud |= std::abs(refAudio.stereo[i]) > 500;
    if (!loud) continue;  // silence is found anywhere
    ++m.windows;
    std::vector<size_t> found;
    if (!shift) {
      found = Find(refAudio, at, Length, audio, 0, audio.Frames());
    } else {
      const int64_t guess = static_cast<int64_t>(at) + *shift;
      found = Find(refAudio, at, Length, audio, static_cast<size_t>(std::max<int64_t>(0, guess - Rate / 3)),
                   static_cast<size_t>(std::max<int64_t>(0, guess + Rate / 3)));
    }
    if (found.size() != 1) continue;  // the song repeats itself: only a place of its own counts
    const int64_t now = static_cast<int64_t>(found.front()) - static_cast<int64_t>(at);
    if (shift && now != *shift) ++m.breaks;
    shift = now;
    ++m.located;
    map.emplace_back(refAudio.Time(at), audio.Time(found.front()));
  }
  if (map.empty()) return m;
  // Sample for sample over the whole stretch measured: a dropout, wherever it falls, is a run
  // of frames that differ from the capture's (silence where the song played, or the song late).
  if (shift) {
    int run = 0;
    for (size_t at = first; at < last; ++at) {
      const int64_t p = static_cast<int64_t>(at) + *shift;
      if (p < 0) continue;
      if (static_cast<size_t>(p) >= audio.Frames()) break;
      const bool same = std::memcmp(&refAudio.stereo[2 * at], &audio.stereo[2 * static_cast<size_t>(p)], 4) == 0;
      if (same && run >= Rate / 1000) m.gapsAt.back().second = 1000.0 * run / Rate;
      run = same ? 0 : run + 1;
      if (run == Rate / 1000) {
        ++m.gaps;
        m.gapsAt.emplace_back(audio.Time(static_cast<size_t>(p) + 1 - static_cast<size_t>(run)), 0);
      }
      m.compared += 1.0 / Rate;
    }
    if (run >= Rate / 1000) m.gapsAt.back().second = 1000.0 * run / Rate;
  }
  for (double r : refSnaps) {
    auto nearest = std::min_element(map.begin(), map.end(), [&](const auto& a, const auto& b) {
      return std::abs(a.first - r) < std::abs(b.first - r);
    });
    const double heard = r + nearest->second - nearest->first;  // when this snap's sound is heard
    const double seen = *std::min_element(snaps.begin(), snaps.end(), [&](double a, double b) {
      return std::abs(a - heard) < std::abs(b - heard);
    });
    if (std::abs(seen - heard) < 0.45) m.offsets.push_back((heard - seen) * 1000);
  }
  return m;
}

class AvSync : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) return;
    reference_ = new std::string(::testing::TempDir() + "av_reference_" + std::to_string(getpid()) + ".mkv");
    const std::string command = "'" + Capture + "' --time 12:00:00.00 --until-position 2 --hold-text 1 --lossless --size " +
                                std::to_string(Width) + "x" + std::to_string(Height) + " --video '" + *reference_ +
                                "' >/dev/null";
    if (std::system(command.c_str()) != 0) return;
    refVideo_ = new Video(ReadVideo(*reference_, true));
    refAudio_ = new Audio(ReadAudio(*reference_, false));
  }
  static void TearDownTestSuite() {
    if (reference_) unlink(reference_->c_str());
    delete reference_;
    delete refVideo_;
    delete refAudio_;
  }
  static std::string* reference_;
  static Video* refVideo_;
  static Audio* refAudio_;
};
std::string* AvSync::reference_ = nullptr;
Video* AvSync::refVideo_ = nullptr;
Audio* AvSync::refAudio_ = nullptr;

// The default buffer; a device holding about 80 ms more; a 5 ms request, which the program
// answers with a buffer that plays without gaps; ALSA's own delay, through ALSA's PulseAudio
// plug-in to the same server: within a frame. And a device holding about 140 ms, as Bluetooth
// headsets do: within two frames, because there the null sink's monitor itself no longer agrees
// with the server's own report of what plays (a tone burst timed by that report is recorded
// some 40 ms after it) — the measurement's limit, not the program's.
TEST_F(AvSync, SoundAndPictureStayWithinAFrameWithoutDropouts) {
  ASSERT_NE(refVideo_, nullptr) << "no reference capture (is ffmpeg installed?)";
  struct Case {
    const char* name;
    const char* latency;  // PULSE_LATENCY_MSEC, or empty
    const char* driver;   // SDL_AUDIODRIVER, or empty
    double within;        // ms
  };
  constexpr double Frame = 1000.0 * 359200 / 25175000;  // 14.27 ms
  for (const Case c : {Case{"default", "", "", Frame}, Case{"PULSE_LATENCY_MSEC=100", "100", "", Frame},
                       Case{"PULSE_LATENCY_MSEC=5", "5", "", Frame}, Case{"ALSA", "", "alsa", Frame},
                       Case{"PULSE_LATENCY_MSEC=200", "200", "", 2 * Frame}}) {
    SCOPED_TRACE(c.name);
    PulseServer pulse;
    std::string why;
    ASSERT_TRUE(pulse.Start(why)) << "the test's sound server did not start: " << why;
    Xserver x;
    ASSERT_TRUE(x.Start(std::to_string(Width) + "x" + std::to_string(Height))) << "Xvfb did not start";
    Display* d = x.Connect();
    ASSERT_NE(d, nullptr);
    std::vector<std::string> env = pulse.Environment();
    env.insert(env.end(), {"DISPLAY=" + x.Name(), std::string("SDL_AUDIODRIVER=") + c.driver, "RETRACE_PRESENT=cpu", LeakOptions,
                           std::string("PULSE_LATENCY_MSEC=") + c.latency});
    Child show = Spawn({Program, "--window", std::to_string(Width) + "x" + std::to_string(Height)}, env, "av_show");
    ASSERT_TRUE(Shows(d, "setup screen", SetupScreen));

    const std::string recording = ::testing::TempDir() + "av_recording_" + std::to_string(getpid()) + ".nut";
    // Each input reads on a thread of its own; with ffmpeg's short default queue a loaded
    // machine holds the screen grabs back by tens of milliseconds.
    Child recorder = Spawn({"ffmpeg", "-loglevel", "error", "-y", "-thread_queue_size", "4096", "-f", "pulse", "-sample_rate",
                            "44100", "-channels", "2", "-i", "cap.monitor", "-thread_queue_size", "4096", "-f", "x11grab",
                            "-framerate", "140", "-video_size",
                            std::to_string(Patch) + "x" + std::to_string(Patch), "-i",
                            x.Name() + "+" + std::to_string(PatchX) + "," + std::to_string(PatchY), "-copyts", "-c",
                            "copy", "-f", "nut", recording},
                           {pulse.Environment().front(), "DISPLAY=" + x.Name()}, "av_ffmpeg");
    // Recording once the file has its header: ffmpeg writes it when both inputs gave packets.
    const auto recording_limit = std::chrono::steady_clock::now() + 60s;
    struct stat st{};
    while ((stat(recording.c_str(), &st) != 0 || st.st_size == 0) && std::chrono::steady_clock::now() < recording_limit &&
           Running(recorder.pid))
      std::this_thread::sleep_for(20ms);
    ASSERT_GT(st.st_size, 0) << "ffmpeg did not start recording: " << recorder.Stderr();
    Key(d, XK_Return);
    std::this_thread::sleep_for(15s);
    kill(recorder.pid, SIGINT);  // ffmpeg finishes the file and ends with 255 when stopped so
    const Ending stopped = WaitExit(recorder.pid, 20000ms);
    EXPECT_TRUE(stopped == 255 || stopped == 0) << stopped << ": " << recorder.Stderr();
    kill(show.pid, SIGTERM);
    EXPECT_EQ(WaitExit(show.pid, 20000ms), 128 + SIGTERM) << show.Stderr();
    XCloseDisplay(d);

    const Measurement m = Measure(*refVideo_, *refAudio_, ReadVideo(recording, false), ReadAudio(recording, true));
    unlink(recording.c_str());
    std::ostringstream offsets;
    for (double o : m.offsets) offsets << static_cast<int>(std::lround(o)) << " ";
    std::ostringstream gaps;
    for (const auto& [at, ms] : m.gapsAt)
      gaps << " (at " << std::fixed << std::setprecision(3) << at << " s, " << std::setprecision(1) << ms << " ms)";
    std::printf("[ %s ] offset %.1f ms (sound minus picture) over %zu snaps: %s; sound located %d of %d, breaks %d, "
                "gaps %d%s in %.1f s\n",
                c.name, m.Median(), m.offsets.size(), offsets.str().c_str(), m.located, m.windows, m.breaks, m.gaps,
                gaps.str().c_str(), m.compared);
    std::fflush(stdout);  // before the next case's children are forked with a copy of the buffer
    EXPECT_GE(m.offsets.size(), 8u) << "too few beats seen";
    EXPECT_GE(m.located, m.windows * 9 / 10) << "the recorded sound is not the capture's";
    EXPECT_EQ(m.breaks, 0) << "dropouts";
    EXPECT_EQ(m.gaps, 0) << "dropouts";
    EXPECT_GT(m.compared, 10.0) << "too little sound compared";
    EXPECT_LE(std::abs(m.Median()), c.within) << "offset " << m.Median() << " ms";
  }
}

}  // namespace
}  // namespace retrace::window_testing
