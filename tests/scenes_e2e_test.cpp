// Scenes 2 to 4 as the capture tool records them: every pixel of the recorded frames against
// the backdrop, the picture, the point cloud and the caption put where the scenes put them;
// and runs whose point cloud is broken, which still end with the credits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "runtime/random.hpp"
#include "render/pages.hpp"
#include "scenes/dot_object.hpp"
#include "scenes/line_web.hpp"
#include "scenes/picture.hpp"
#include "tests/support/known_answers.hpp"

extern char** environ;

namespace retrace {
namespace {

namespace known = testing::known;

constexpr const char* RunTime = "12:00:00.00";
constexpr uint32_t RunSeed = ((12 * 60 + 0) * 60 + 0) * 100 + 0;  // the seed that time of day gives
constexpr size_t FrameFileBytes = 64000 + 768;

const std::string Credits =
    "\"KRO!\" -Kuutamokala joka repii kappaleiksi kun k\xC3\xA4y Marjukallaprkl\n"
    "kuutamo@bbs.test                     - kodeksiiiih \n"
    " ... \"to boldly rotate ankka there where ankka has already been\" \n"
    "sointu@x.test                        - musiikitthhh\n"
    " ... \"<t\xC3\xA4nne tulee jotain>\"\n"
    "Pikselipeikko of Hallat              - graafinen osaaminen\n"
    " ... \"\"\n"
    "\n"
    "minimalistic greetspart:\a error while using brains.\n";

// ------------------------------------------------------------------------------ files

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

void PutFloat(std::vector<uint8_t>& bytes, size_t at, float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(bits >> (8 * i));
}

float LittleEndianFloat(const uint8_t* p) {
  const uint32_t bits = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                        static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  float v;
  std::memcpy(&v, &bits, 4);
  return v;
}

// --------------------------------------------------------------------------- processes

// Starts the program with its standard output going to a file; returns the process id.
pid_t Start(const std::string& program, const std::vector<std::string>& args, const std::string& stdoutPath) {
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The exit code, or -1 when the process did not end normally.
int Finish(pid_t pid) {
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// ------------------------------------------------------------------------------ the log

struct LogLine {
  uint64_t frame = 0, tick = 0;
  int scene = 0;
  unsigned position = 0, row = 0;
  int captionStep = 0, fadeLevel = 0;
};

std::vector<LogLine> ReadLog(const std::string& path) {
  std::vector<LogLine> lines;
  std::ifstream in(path);
  for (std::string text; std::getline(in, text);) {
    LogLine l;
    unsigned long long frame = 0, tick = 0;
    if (std::sscanf(text.c_str(),
                    "{\"frame\":%llu,\"tick\":%llu,\"scene\":%d,\"position\":%u,\"row\":%u,\"caption_step\":%d,"
                    "\"fade_level\":%d}",
                    &frame, &tick, &l.scene, &l.position, &l.row, &l.captionStep, &l.fadeLevel) != 7)
      return {};
    l.frame = frame;
    l.tick = tick;
    lines.push_back(l);
  }
  return lines;
}

// ------------------------------------------------------------------- expected frames

using Frame = std::vector<uint8_t>;  // 64,000 bytes

// The backdrop as start-up builds it: the generator seeded from the time of day, the backdrop
// its first consumer. Its fingerprint for this seed was worked out by hand.
constexpr uint64_t RunBackdropHash = 0xf20d62de06d56d88ull;

Frame Backdrop() {
  Frame page(PageBytes, 0);
  SeedRandom(RunSeed);
  BackdropPage = page.data();
  BuildBackdrop();
  BackdropPage = nullptr;
  EXPECT_EQ(known::Fnv1a64(page.data(), page.size()), RunBackdropHash) << "not the backdrop of seed " << RunSeed;
  return page;
}

const uint8_t* Picture() { return EmbeddedPicture + 778; }

void Caption(Frame& page, int entry, int x, int y) { known::DrawMask(page.data(), x, y, known::CaptionTexts[entry - 1]); }

// A counter's value in the k-th frame (from 0) of its scene: from `start`, to 1 once it has
// reached `limit`, else on by `step`.
int CounterAt(size_t k, int start, int step, int limit) {
  int v = start;
  for (size_t i = 0; i < k; ++i) v = v >= limit ? 1 : v + step;
  return v;
}

// Scene 2 without its bolt: the picture block at column 130 + dx, row 50 + dy, then the caption.
Frame SceneTwo(const Frame& backdrop, size_t k, int captionStep) {
  Frame page = backdrop;
  const int dy = known::WobbleTable[CounterAt(k, 1, 1, 400)];
  const int dx = known::WobbleTable[CounterAt(k, 100, 3, 397)];
  for (int r = 0; r < 99; ++r)
    for (int c = 0; c < 64; ++c) {
      uint8_t& w = page[(r + 50 + dy) * 320 + c + 130 + dx];
      w = static_cast<uint8_t>(w - Picture()[r * 64 + c] / 2);
    }
  Caption(page, captionStep + 3, 50, 60 + 20 * captionStep);
  return page;
}

// 98 / rowCount and the running sum as 48-bit reals, in units of 2^-40 (the step is at least
// 0.5 for the heights the scene uses); each entry the sum rounded, ties to even.
std::vector<int> RowMapFor(int rowCount) {
  int s = 0;
  while (98 >= (rowCount << s)) ++s;
  const unsigned __int128 numerator = static_cast<unsigned __int128>(98) << (40 - s);
  uint64_t k = static_cast<uint64_t>(numerator / static_cast<unsigned>(rowCount));
  if (2 * static_cast<uint64_t>(numerator % static_cast<unsigned>(rowCount)) >= static_cast<uint64_t>(rowCount)) ++k;
  const uint64_t step = k << s;
  const uint64_t one = uint64_t{1} << 40, half = one >> 1;
  std::vector<int> map;
  uint64_t sum = 0;
  for (int r = 0; r <= rowCount; ++r) {
    const uint64_t whole = sum >> 40, fraction = sum & (one - 1);
    map.push_back(static_cast<int>(whole + (fraction > half || (fraction == half && (whole & 1)) ? 1 : 0)));
    uint64_t next = sum + step;
    int bits = 0;
    while ((next >> bits) != 0) ++bits;
    if (bits > 40) next = ((next + (uint64_t{1} << (bits - 41))) >> (bits - 40)) << (bits - 40);
    sum = next;
  }
  return map;
}

// Scene 4: rows 50 − w .. 148 + w, each shifted by its own table value, then the caption.
Frame SceneFour(const Frame& backdrop, size_t k, int captionStep) {
  Frame page = backdrop;
  const int index = CounterAt(k, 1, 2, 399);
  const int w = known::WobbleTable[index];
  const auto map = RowMapFor(2 * w + 98);
  int sway = index;
  for (int r = 0; r <= 2 * w + 98; ++r) {
    for (int c = 0; c < 64; ++c) {
      uint8_t& b = page[(50 - w + r) * 320 + c + 50 + known::WobbleTable[sway]];
      b = static_cast<uint8_t>(b - Picture()[map[r] * 64 + c] / 2);
    }
    sway = sway == 399 ? 1 : sway + 1;
  }
  Caption(page, captionStep + 9, 160, 50 + 25 * captionStep);
  return page;
}

// Vertex v turned by `angle` about all three axes, for the angles where the turn only swaps and
// negates coordinates (worked out by hand from the three steps), and for the origin at any angle.
Vertex Turned(const Vertex& v, int angle) {
  if (v.X == 0 && v.Y == 0 && v.Z == 0) return v;
  switch (angle) {
    case 90: return {v.Y, v.X, -v.Z};
    case 180:
    case 360: return v;
    case 270: return {v.Y, -v.X, v.Z};
    default: ADD_FAILURE() << "no known turn by " << angle; return v;
  }
}

// Where a turned vertex lands: depth −400 + z and 256·x, 256·y rounded to nearest (ties to even),
// then the centre plus the quotients truncated toward zero.
bool Project(const Vertex& r, int& sx, int& sy) {
  const double depth = std::nearbyint(-400.0 + r.Z);
  if (depth == 0) return false;
  const auto px = static_cast<int32_t>(std::nearbyint(256.0 * r.X));
  const auto py = static_cast<int32_t>(std::nearbyint(256.0 * r.Y));
  sx = 200 + static_cast<int16_t>(px / static_cast<int32_t>(depth));
  sy = 120 + static_cast<int16_t>(py / static_cast<int32_t>(depth));
  return true;
}

// Scene 3: vertices 2..269 turned by the frame's angle, each as three glow dots, then the caption.
// Vertices listed in `lost` (from 1) cannot be projected and are not drawn.
Frame SceneThree(const Frame& backdrop, const std::vector<Vertex>& object, size_t k, int captionStep,
                 const std::vector<int>& lost = {}) {
  Frame page = backdrop;
  const int angle = CounterAt(k, 1, 1, 360);
  for (int i = 2; i <= 269; ++i) {
    int sx = 0, sy = 0;
    if (std::find(lost.begin(), lost.end(), i) != lost.end()) continue;
    if (!Project(Turned(object[i - 1], angle), sx, sy)) continue;
    known::Glow(page.data(), sx - 1, sy - 1);
    known::Glow(page.data(), sx + 1, sy + 1);
    known::Glow(page.data(), sx, sy);
  }
  Caption(page, captionStep + 6, 0, 20 * captionStep);
  return page;
}

std::vector<Vertex> DuckObject() {
  const auto file = ReadBytes(RETRACE_SOURCE_DIR "/assets/duck/duck.bin");
  std::vector<Vertex> object(270);
  if (file.size() != 3240) return {};
  for (int k = 0; k < 270; ++k)
    object[k] = Vertex{LittleEndianFloat(&file[12 * k]) / 20.5f, LittleEndianFloat(&file[12 * k + 4]) / 20.5f,
                       LittleEndianFloat(&file[12 * k + 8]) / 20.5f};
  return object;
}

// The pixels where two frames differ, as text for a failure message.
std::string Mismatches(const Frame& expected, const uint8_t* actual, int skipFrom = 320, int skipTo = -1) {
  int count = 0;
  std::string first;
  for (int i = 0; i < PageBytes; ++i) {
    const int column = i % 320;
    if (column >= skipFrom && column <= skipTo) continue;
    if (expected[i] != actual[i] && count++ < 5)
      first += " (" + std::to_string(column) + "," + std::to_string(i / 320) + ": " + std::to_string(expected[i]) +
               " expected, " + std::to_string(actual[i]) + ")";
  }
  return count == 0 ? "none" : std::to_string(count) + " pixels:" + first;
}

// ----------------------------------------------------------------------------- the runs

struct BadTail {
  const char* name;
  std::vector<uint8_t> tail;
  std::vector<int> lost;  // vertices (from 1) the projection cannot draw
};

// What the capture runs left: the log of a normal run, and either the recorded frames of
// scenes 2 to 4 or the runs with a broken point cloud. Each test program makes only the runs
// its test needs (the tests run one program each).
struct Runs {
  bool ready = false;
  std::string failure;
  std::string dir;
  std::vector<LogLine> log;
  std::map<int, uint64_t> firstFrame;  // scene → its first frame
  std::map<int, size_t> frameCount;
  std::map<int, std::vector<size_t>> frames;  // scene → the frames k (from 0) recorded
  std::vector<BadTail> badTails;
  std::vector<int> badCodes;
  std::vector<std::string> badOutputs;
  uint64_t badFrame = 0;  // the scene-3 frame recorded in the runs with a bad tail

  ~Runs() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  std::string RawPath(uint64_t frame, const std::string& sub = "raw") const {
    char name[32];
    std::snprintf(name, sizeof name, "/%06llu.raw", static_cast<unsigned long long>(frame));
    return dir + "/" + sub + name;
  }
  const LogLine& Line(int scene, size_t k) const { return log[firstFrame.at(scene) + k - 1]; }
};

const std::string CaptureTool = RETRACE_BINARY_DIR "/retrace-capture";

// Frames k (from 0) of a scene worth a look: starts, wraps, the first frame of each caption,
// the first frame of a fade and the last frame.
std::vector<size_t> Interesting(const Runs& runs, int scene, std::vector<size_t> ks) {
  const size_t count = runs.frameCount.at(scene);
  int step = 0;
  for (size_t k = 0; k < count; ++k) {
    const LogLine& l = runs.Line(scene, k);
    if (l.captionStep != step) ks.push_back(k), step = l.captionStep;
    if (scene != 3 && l.fadeLevel != 63) {
      ks.push_back(k);
      break;
    }
  }
  ks.push_back(count - 1);
  std::vector<size_t> out;
  for (size_t k : ks)
    if (k < count && std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<uint8_t> WithFloats(std::vector<uint8_t> tail, float v, int from, int to) {
  for (int i = from; i < to; ++i) PutFloat(tail, 4 * static_cast<size_t>(i), v);
  return tail;
}

// A normal run with its log, which tells where each scene's frames are.
bool LogRun(Runs& runs) {
  if (!std::filesystem::exists(CaptureTool)) {
    runs.failure = "no " + CaptureTool + " (build the capture tool)";
    return false;
  }
  char folder[] = "/tmp/retrace-scenes-XXXXXX";
  if (!mkdtemp(folder)) {
    runs.failure = "no temporary folder";
    return false;
  }
  runs.dir = folder;
  if (Finish(Start(CaptureTool, {"--time", RunTime, "--log", runs.dir + "/log.jsonl"}, runs.dir + "/out0.txt")) != 0) {
    runs.failure = "the logging run failed";
    return false;
  }
  runs.log = ReadLog(runs.dir + "/log.jsonl");
  for (size_t i = 0; i < runs.log.size(); ++i) {
    if (runs.log[i].frame != i + 1) {
      runs.failure = "log frames out of order";
      return false;
    }
    const int scene = runs.log[i].scene;
    if (!runs.firstFrame.count(scene)) runs.firstFrame[scene] = runs.log[i].frame;
    ++runs.frameCount[scene];
  }
  for (int scene = 2; scene <= 4; ++scene)
    if (runs.frameCount[scene] < 2) {
      runs.failure = "scene " + std::to_string(scene) + " has no frames in the log";
      return false;
    }
  return true;
}

// The same run again, recording the interesting frames of scenes 2 to 4.
const Runs& Recording() {
  static Runs runs;
  static bool made = false;
  if (made) return runs;
  made = true;
  if (!LogRun(runs)) return runs;
  runs.frames[2] = Interesting(runs, 2, {0, 1, 2, 66, 99, 100, 101, 232, 233, 234, 399, 400, 401, 500});
  // Scene 3's first frame, and the frames at the angles whose turn is known: 90, 180, 270 and 360
  // degrees, twice round.
  for (size_t k : {0, 89, 179, 269, 359, 449, 539, 629, 719})
    if (k < runs.frameCount[3]) runs.frames[3].push_back(k);
  runs.frames[4] = Interesting(runs, 4, {0, 1, 49, 50, 74, 149, 199, 200, 201, 300});
  std::string select;
  for (const auto& [scene, ks] : runs.frames)
    for (size_t k : ks) select += (select.empty() ? "" : ",") + std::to_string(runs.firstFrame[scene] + k);
  std::filesystem::create_directory(runs.dir + "/raw");
  const std::vector<std::string> args = {"--time", RunTime,  "--raw", runs.dir + "/raw", "--select",
                                         select,   "--log",  runs.dir + "/log2.jsonl"};
  const int code = Finish(Start(CaptureTool, args, runs.dir + "/out1.txt"));
  if (code != 0) {
    runs.failure = "the recording run failed";
    return runs;
  }
  if (ReadLog(runs.dir + "/log2.jsonl").size() != runs.log.size()) {
    runs.failure = "the two runs differ in length";
    return runs;
  }
  runs.ready = true;
  return runs;
}

// Copies of the capture tool whose point cloud is broken, run side by side, each recording one
// frame of scene 3.
const Runs& BadTailRuns() {
  static Runs runs;
  static bool made = false;
  if (made) return runs;
  made = true;
  if (!LogRun(runs)) return runs;
  const auto program = ReadBytes(CaptureTool);
  if (program.size() < 3240) {
    runs.failure = "the capture tool is too short";
    return runs;
  }
  const std::vector<uint8_t> duck(program.end() - 3240, program.end());
  std::vector<int> every(270);
  for (int i = 0; i < 270; ++i) every[static_cast<size_t>(i)] = i + 1;
  // Not a number, or (1e30 / 20.5 times 256) far beyond 32 bits: not drawn. The rest of the
  // duck stays.
  runs.badTails = {
      {"all NaN", WithFloats(duck, std::numeric_limits<float>::quiet_NaN(), 0, 810), every},
      {"all 1e30", WithFloats(duck, 1e30f, 0, 810), every},
      {"the duck with one +inf (vertex 135, y)",
       WithFloats(duck, std::numeric_limits<float>::infinity(), 3 * 134 + 1, 3 * 134 + 2), {135}},
  };
  runs.badFrame = runs.firstFrame[3] + 89;  // turned by 90 degrees, a turn known by hand
  std::vector<pid_t> started;
  for (size_t i = 0; i < runs.badTails.size(); ++i) {
    const std::string sub = runs.dir + "/bad" + std::to_string(i);
    std::filesystem::create_directory(sub);
    std::vector<uint8_t> copy = program;
    std::copy(runs.badTails[i].tail.begin(), runs.badTails[i].tail.end(), copy.end() - 3240);
    if (!WriteBytes(sub + "/retrace-capture", copy)) {
      runs.failure = "cannot write " + sub;
      return runs;
    }
    std::filesystem::permissions(sub + "/retrace-capture", std::filesystem::perms::owner_all);
    const std::vector<std::string> args = {"--time", RunTime, "--raw", sub, "--select", std::to_string(runs.badFrame)};
    started.push_back(Start(sub + "/retrace-capture", args, sub + "/out.txt"));
  }
  for (size_t i = 0; i < started.size(); ++i) {
    runs.badCodes.push_back(Finish(started[i]));
    const auto out = ReadBytes(runs.dir + "/bad" + std::to_string(i) + "/out.txt");
    runs.badOutputs.emplace_back(out.begin(), out.end());
  }
  runs.ready = true;
  return runs;
}

// Frame k of a scene as recorded, with its log line.
std::vector<uint8_t> Recorded(int scene, size_t k, LogLine& line) {
  const Runs& runs = Recording();
  const uint64_t frame = runs.firstFrame.at(scene) + k;
  line = runs.log[frame - 1];
  return ReadBytes(runs.RawPath(frame));
}

TEST(ScenesOnScreen, SceneTwoPictureLiesWhereTheIndicesPutIt) {
  const Runs& runs = Recording();
  ASSERT_TRUE(runs.ready) << runs.failure;
  const Frame backdrop = Backdrop();
  for (size_t k : runs.frames.at(2)) {
    SCOPED_TRACE("scene 2, frame " + std::to_string(k) + " of the scene, WobbleIndex " +
                 std::to_string(CounterAt(k, 1, 1, 400)) + ", SwayIndex " + std::to_string(CounterAt(k, 100, 3, 397)));
    LogLine line;
    const auto raw = Recorded(2, k, line);
    ASSERT_EQ(raw.size(), FrameFileBytes);
    const Frame expected = SceneTwo(backdrop, k, line.captionStep);
    // Everything but the bolt's band, exactly.
    EXPECT_EQ(Mismatches(expected, raw.data(), 259, 300), "none");
    // The bolt's band: only glow (whole multiples of 5 taken off), rows 0..191, one pixel on row 0.
    int row0 = 0, bolt = 0;
    for (int row = 0; row < 200; ++row)
      for (int column = 259; column <= 300; ++column) {
        const int i = row * 320 + column;
        const int taken = (expected[i] - raw[i]) & 255;
        if (taken == 0) continue;
        ++bolt;
        EXPECT_EQ(taken % 5, 0) << column << "," << row;
        EXPECT_LE(taken, 200) << column << "," << row;
        EXPECT_LE(row, 191) << column;
        if (row == 0) {
          ++row0;
          EXPECT_GE(column, 260);
          EXPECT_LE(column, 289);
        }
      }
    EXPECT_EQ(row0, 1);
    EXPECT_GT(bolt, 190 * 3);  // three or more glow pixels on each of rows 1..190
  }
}

TEST(ScenesOnScreen, SceneThreeDotsAreWhereRotationAndProjectionPutThem) {
  const Runs& runs = Recording();
  ASSERT_TRUE(runs.ready) << runs.failure;
  const Frame backdrop = Backdrop();
  {
    // The backdrop reproduced here is the run's: the first frame away from its barely turned
    // cloud (columns 150..250) and its caption (rows 20..35) is the backdrop itself.
    SCOPED_TRACE("the backdrop");
    LogLine line;
    const auto raw = Recorded(3, 0, line);
    ASSERT_EQ(raw.size(), FrameFileBytes);
    int compared = 0, wrong = 0;
    for (int row = 0; row < 200; ++row)
      for (int column = 0; column < 320; ++column) {
        if ((column >= 150 && column <= 250) || (row >= 20 && row < 36)) continue;
        wrong += raw[row * 320 + column] != backdrop[row * 320 + column];
        ++compared;
      }
    EXPECT_GT(compared, 30000);
    ASSERT_EQ(wrong, 0) << "the backdrop does not come from the time-of-day seed as expected";
  }
  const auto object = DuckObject();
  ASSERT_EQ(object.size(), 270u);
  for (size_t k : runs.frames.at(3)) {
    if (k == 0) continue;  // angle 1: its turn is not one worked out by hand
    SCOPED_TRACE("scene 3, frame " + std::to_string(k) + " of the scene, DotAngle " +
                 std::to_string(CounterAt(k, 1, 1, 360)));
    LogLine line;
    const auto raw = Recorded(3, k, line);
    ASSERT_EQ(raw.size(), FrameFileBytes);
    EXPECT_EQ(Mismatches(SceneThree(backdrop, object, k, line.captionStep), raw.data()), "none");
  }
}

TEST(ScenesOnScreen, SceneFourRowsAreStretchedAndShiftedExactly) {
  const Runs& runs = Recording();
  ASSERT_TRUE(runs.ready) << runs.failure;
  const Frame backdrop = Backdrop();
  LogLine line;
  const auto sceneThree = Recorded(3, 0, line);
  ASSERT_EQ(sceneThree.size(), FrameFileBytes);
  for (size_t k : runs.frames.at(4)) {
    SCOPED_TRACE("scene 4, frame " + std::to_string(k) + " of the scene, WobbleIndex " +
                 std::to_string(CounterAt(k, 1, 2, 399)));
    const auto raw = Recorded(4, k, line);
    ASSERT_EQ(raw.size(), FrameFileBytes);
    EXPECT_EQ(Mismatches(SceneFour(backdrop, k, line.captionStep), raw.data()), "none");
    // Until its fade the scene shows the colours at the level scene 3 set. A frame's DAC is
    // the one that stands after its own end-of-frame steps, the level the next line logs.
    const uint64_t frame = runs.firstFrame.at(4) + k;
    if (frame < runs.log.size() && runs.log[frame].fadeLevel == 63) {
      EXPECT_TRUE(std::equal(raw.begin() + 64000, raw.end(), sceneThree.begin() + 64000));
    }
  }
}

TEST(ScenesOnScreen, BrokenPointCloudsLoseOnlyTheirBadVerticesAndTheRunGoesOn) {
  const Runs& runs = BadTailRuns();
  ASSERT_TRUE(runs.ready) << runs.failure;
  const Frame backdrop = Backdrop();
  const std::vector<Vertex> duck = DuckObject();
  ASSERT_EQ(duck.size(), 270u);
  const size_t k = runs.badFrame - runs.firstFrame.at(3);
  for (size_t i = 0; i < runs.badTails.size(); ++i) {
    SCOPED_TRACE(runs.badTails[i].name);
    const Frame expected = SceneThree(backdrop, duck, k, runs.log[runs.badFrame - 1].captionStep, runs.badTails[i].lost);
    EXPECT_EQ(runs.badCodes[i], 0);
    EXPECT_EQ(runs.badOutputs[i], Credits);
    const auto raw = ReadBytes(runs.RawPath(runs.badFrame, "bad" + std::to_string(i)));
    ASSERT_EQ(raw.size(), FrameFileBytes);
    EXPECT_EQ(Mismatches(expected, raw.data()), "none");
  }
}

}  // namespace
}  // namespace retrace
