// The point cloud behind the end of the program's own file: missing, short and damaged files
// (the run goes on, one line names the problem, and every usable vertex is kept), a tail whose
// check (length and CRC-32, in front of the cloud) does not match it, and the
// program's own file reached when it was removed or replaced while the program ran, or when
// the program was started through the dynamic loader.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>

#include "platform/headless/headless.hpp"
#include "platform/pc.hpp"
#include "scenes/dot_object.hpp"
#include "tests/support/capture_process.hpp"
#include "tests/support/run_in_machine.hpp"

namespace retrace {
namespace {

using namespace retrace::testing;

const char* const Loader = "/lib64/ld-linux-x86-64.so.2";

std::string DuckFile() { return ReadAll(RETRACE_SOURCE_DIR "/assets/duck/duck.bin"); }

float FloatAt(const std::string& bytes, size_t at) {
  uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
  float v;
  std::memcpy(&v, &bits, 4);
  return v;
}

void PutFloat(std::string& bytes, size_t at, float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(bits >> (8 * i));
}

// CRC-32 as zlib and PNG compute it, from a table (the known answer for "123456789" is
// CBF43926h, checked below).
uint32_t Crc32(const std::string& bytes) {
  static const std::vector<uint32_t> table = [] {
    std::vector<uint32_t> t(256);
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (char ch : bytes) c = table[(c ^ static_cast<uint8_t>(ch)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::string Word(uint32_t v) {
  std::string w(4, '\0');
  for (int i = 0; i < 4; ++i) w[i] = static_cast<char>(v >> (8 * i));
  return w;
}

// A cloud as the build puts it behind a program: "DUCK", its length, its CRC-32, the cloud.
std::string Checked(const std::string& cloud) { return "DUCK" + Word(static_cast<uint32_t>(cloud.size())) + Word(Crc32(cloud)) + cloud; }

TEST(PointCloud, TheTestsCrcGivesTheKnownAnswers) {
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(Crc32(""), 0u);
  // The committed duck, as zlib.crc32 gives it.
  EXPECT_EQ(Crc32(DuckFile()), 0xEC13C3C6u);
  // The build puts the check in front of the cloud: "DUCK", A8 0C 00 00 (3240), that CRC.
  const std::string program = ReadAll(CaptureTool);
  ASSERT_GT(program.size(), static_cast<size_t>(DotObjectBytes + 12));
  EXPECT_TRUE(program.substr(program.size() - DotObjectBytes - 12, 12) ==
              std::string("DUCK\xA8\x0C\x00\x00\xC6\xC3\x13\xEC", 12));
  EXPECT_TRUE(program.substr(program.size() - DotObjectBytes) == DuckFile());
}

// The object a tail gives: each stored value over 20.5 (a single-precision quotient is the
// same however precisely it is worked out).
std::vector<Vertex> Divided(const std::string& tail) {
  std::vector<Vertex> out(VertexCount);
  for (int k = 0; k < VertexCount; ++k)
    out[k] = Vertex{FloatAt(tail, 12 * k) / 20.5f, FloatAt(tail, 12 * k + 4) / 20.5f,
                    FloatAt(tail, 12 * k + 8) / 20.5f};
  return out;
}

// "" when the loaded object is `expected`, coordinate for coordinate (NaN where NaN).
std::string Differences(const std::vector<Vertex>& got, const std::vector<Vertex>& expected) {
  for (int k = 0; k < VertexCount; ++k) {
    const float* g = &got[k].X;
    const float* e = &expected[k].X;
    for (int j = 0; j < 3; ++j) {
      const bool same = std::isnan(e[j]) ? std::isnan(g[j]) : std::memcmp(&g[j], &e[j], 4) == 0;
      if (!same)
        return "vertex " + std::to_string(k + 1) + " coordinate " + std::to_string(j) + ": " + std::to_string(g[j]) +
               ", not " + std::to_string(e[j]);
    }
  }
  return {};
}

// Loads the point cloud in a machine whose program file is `file` (none: the real one).
std::vector<Vertex> Load(const std::optional<std::string>& file, std::vector<std::string>& problems) {
  platform::HeadlessOptions options;
  options.programFile = file;
  platform::HeadlessRecord record;
  std::vector<Vertex> object(VertexCount);
  std::memset(object.data(), 0xA5, DotObjectBytes);  // neither zero nor a duck
  RunInMachine(
      [&] {
        DotObject = object.data();
        LoadDotObject();
        DotObject = nullptr;
      },
      options, &record);
  problems = record.problems;
  return object;
}

// ------------------------------------------------------------------ files of each kind

TEST(PointCloud, MissingShortAndDamagedFilesAreNamedAndKeepEveryUsableVertex) {
  const std::string duck = DuckFile();
  ASSERT_EQ(duck.size(), static_cast<size_t>(DotObjectBytes));
  auto with = [&](int vertex, int axis, float v) {
    std::string b = duck;
    PutFloat(b, 12 * static_cast<size_t>(vertex - 1) + 4 * static_cast<size_t>(axis), v);
    return b;
  };
  auto all = [](float v) {
    std::string b(DotObjectBytes, '\0');
    for (int i = 0; i < DotObjectBytes / 4; ++i) PutFloat(b, 4 * static_cast<size_t>(i), v);
    return b;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const std::string head(5000, '\x90');
  enum class Loads { Nothing, Tail };
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no such file
    Loads loads;
    const char* problem;  // the one line reported, or "" for none
  };
  const std::string damaged = "point cloud: damaged";
  const std::string checkedDuck = head + Checked(duck);
  std::string flipped = checkedDuck;
  flipped[flipped.size() - DotObjectBytes + 12 * 99 + 1] ^= 0x01;  // vertex 100's x, a low bit: still in range
  std::string otherLength = checkedDuck;
  otherLength.replace(head.size() + 4, 4, Word(3228));
  std::string otherMark = checkedDuck;
  otherMark[head.size()] = 'd';
  const std::vector<Case> cases = {
      {"the file cannot be opened", std::nullopt, Loads::Nothing, "point cloud: tail missing"},
      {"an empty file", std::string(), Loads::Nothing, "point cloud: too short"},
      {"3,239 bytes", duck.substr(1), Loads::Nothing, "point cloud: too short"},
      {"the cloud with its check", Checked(duck), Loads::Tail, ""},
      {"the checked cloud behind other bytes", checkedDuck, Loads::Tail, ""},
      {"the stored extremes", head + Checked(all(2133.0f)), Loads::Tail, ""},
      {"x = 25000 in vertex 2", head + Checked(with(2, 0, 25000.0f)), Loads::Tail,
       "point cloud: values out of range (1 of 270 vertices)"},
      {"one NaN (vertex 135, y)", head + Checked(with(135, 1, nan)), Loads::Tail,
       "point cloud: values out of range (1 of 270 vertices)"},
      {"+inf in the last record", head + Checked(with(270, 2, inf)), Loads::Tail,
       "point cloud: values out of range (1 of 270 vertices)"},
      {"the largest float in vertex 1", head + Checked(with(1, 2, std::numeric_limits<float>::max())), Loads::Tail,
       "point cloud: values out of range (1 of 270 vertices)"},
      {"all NaN", head + Checked(all(nan)), Loads::Tail, "point cloud: values out of range (270 of 270 vertices)"},
      {"all -1e6", head + Checked(all(-1e6f)), Loads::Tail, "point cloud: values out of range (270 of 270 vertices)"},
      // Damage that leaves every value a coordinate: only the check tells.
      {"exactly 3,240 bytes, no check", duck, Loads::Tail, damaged.c_str()},
      {"the cloud behind other bytes, no check", head + duck, Loads::Tail, damaged.c_str()},
      {"the file shortened by 4 bytes", checkedDuck.substr(0, checkedDuck.size() - 4), Loads::Tail, damaged.c_str()},
      {"the file shortened by 12 bytes", checkedDuck.substr(0, checkedDuck.size() - 12), Loads::Tail, damaged.c_str()},
      {"the file lengthened by 4 bytes", checkedDuck + std::string(4, '\0'), Loads::Tail, damaged.c_str()},
      {"one bit changed in vertex 100", flipped, Loads::Tail, damaged.c_str()},
      {"a check naming another length", otherLength, Loads::Tail, damaged.c_str()},
      {"a check without its mark", otherMark, Loads::Tail, damaged.c_str()},
      {"x = 25000 in vertex 2 under the duck's check", head + Checked(duck).substr(0, 12) + with(2, 0, 25000.0f),
       Loads::Tail, damaged.c_str()},
  };
  Scratch s;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::optional<std::string> path;
    const std::string name = (s / ("program" + std::to_string(i))).string();
    if (c.file) {
      ASSERT_TRUE(WriteAll(name, *c.file));
    }
    path = name;
    std::vector<std::string> problems;
    const std::vector<Vertex> got = Load(path, problems);
    if (c.loads == Loads::Nothing) {
      EXPECT_EQ(Differences(got, std::vector<Vertex>(VertexCount, Vertex{0, 0, 0})), "") << "not all zero";
    } else {
      EXPECT_EQ(Differences(got, Divided(c.file->substr(c.file->size() - DotObjectBytes))), "");
    }
    if (*c.problem) {
      ASSERT_EQ(problems.size(), 1u);
      EXPECT_EQ(problems[0].rfind(c.problem, 0), 0u) << problems[0];
    } else {
      EXPECT_EQ(problems, std::vector<std::string>{});
    }
  }
}

// A folder's size is its file system's to say: 4,096 bytes on ext4, 40 on tmpfs (less than the
// cloud). Either way it is no file to read a tail from.
TEST(PointCloud, AFolderInPlaceOfTheFileIsATailThatCannotBeRead) {
  Scratch s;
  std::vector<std::string> folders = {s.path().string()};
  std::string shm = "/dev/shm/retrace-folder-XXXXXX";
  if (mkdtemp(shm.data())) folders.push_back(shm);  // tmpfs, where there is one
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    std::vector<std::string> problems;
    const std::vector<Vertex> got = Load(folder, problems);
    EXPECT_EQ(Differences(got, std::vector<Vertex>(VertexCount, Vertex{0, 0, 0})), "");
    EXPECT_EQ(problems.size(), 1u);
    if (!problems.empty()) {
      EXPECT_EQ(problems[0].rfind("point cloud: tail missing", 0), 0u) << problems[0];
    }
  }
  if (folders.size() > 1) rmdir(folders.back().c_str());
}

// ----------------------------------------------------- the program's own file, for real

// A copy of this test program is started with OWN_FILE_CASE set (see main below): it removes
// or replaces its own file as the case says, loads the point cloud from the real own file,
// and writes the object and the problems it reported to OWN_FILE_OUT.
int RunOwnFileCase(const std::string& mode, const std::string& self, const std::string& out) {
  // Only a copy in one of this test's scratch folders is ever touched.
  if (fs::path(self).parent_path().filename().string().rfind("retrace-own-file-", 0) != 0) return 10;
  if (mode == "removed" && unlink(self.c_str()) != 0) return 11;
  if (mode == "replaced") {
    // A file of other bytes under the name, with a tail of its own.
    std::string other(8000, '\0');
    for (int i = 0; i < DotObjectBytes / 4; ++i) PutFloat(other, 8000 - DotObjectBytes + 4 * static_cast<size_t>(i), 1.0f);
    if (!WriteAll(self + ".new", other) || rename((self + ".new").c_str(), self.c_str()) != 0) return 12;
  }
  std::vector<std::string> problems;
  const std::vector<Vertex> object = Load(std::nullopt, problems);
  std::string bytes(reinterpret_cast<const char*>(object.data()), DotObjectBytes);
  for (const std::string& p : problems) bytes += p + "\n";
  return WriteAll(out, bytes) ? 0 : 13;
}

TEST(PointCloud, TheOwnFileIsReachedWhenRemovedReplacedOrStartedThroughTheLoader) {
  const std::string duck = DuckFile();
  ASSERT_EQ(duck.size(), static_cast<size_t>(DotObjectBytes));
  const std::vector<Vertex> expected = Divided(duck);
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  struct Case {
    const char* name;
    const char* mode;
    bool loader;
  };
  const Case cases[] = {
      {"as it is", "as it is", false},
      {"removed while running", "removed", false},
      {"replaced while running", "replaced", false},
      {"through the loader", "as it is", true},
      {"through the loader, removed while running", "removed", true},
      {"through the loader, replaced while running", "replaced", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.loader && access(Loader, X_OK) != 0) GTEST_SKIP() << "no dynamic loader at " << Loader;
    if (c.loader && std::string(c.mode) != "as it is" && geteuid() != 0) {
      // Without privilege only the name is left to reach the program's mapping by.
      std::printf("skipped: %s (a removed or replaced file is reached through /proc/self/map_files, root only)\n",
                  c.name);
      continue;
    }
    Scratch s("retrace-own-file");
    const fs::path copy = s / "copy";
    fs::copy_file(self, copy);
    fs::permissions(copy, fs::perms::owner_all);
    Launch l;
    l.argv = c.loader ? std::vector<std::string>{Loader, copy.string()} : std::vector<std::string>{copy.string()};
    l.environment = {"OWN_FILE_CASE=" + std::string(c.mode), "OWN_FILE_SELF=" + copy.string(),
                     "OWN_FILE_OUT=" + (s / "loaded").string()};
    l.out = Stream::ToFile(s / "out");
    l.err = Stream::ToFile(s / "err");
    const Ending end = Finish(Start(l));
    ASSERT_EQ(end.code, 0) << "the copy failed: signal " << end.signal << ", " << ReadAll(s / "err");
    if (std::string(c.mode) == "removed") {
      EXPECT_FALSE(fs::exists(copy)) << "the copy was not removed";
    }
    const std::string loaded = ReadAll(s / "loaded");
    ASSERT_GE(loaded.size(), static_cast<size_t>(DotObjectBytes));
    std::vector<Vertex> object(VertexCount);
    std::memcpy(object.data(), loaded.data(), DotObjectBytes);
    EXPECT_EQ(Differences(object, expected), "") << "not the duck";
    EXPECT_EQ(loaded.substr(DotObjectBytes), "") << "problems reported";
  }
}

// ------------------------------------------------------------- the capture tool itself

struct CaptureRun {
  Ending end;
  std::string out, err;
  std::map<uint64_t, std::string> frames;
};

// Four presses of Esc make a short show; scene 3 starts soon after the second.
const std::vector<std::string> ShortShow = {"--time",    "12:00:00.00", "--key",    "esc@50",
                                            "--key",     "esc@100",     "--key",    "esc@150",
                                            "--key",     "esc@200"};

// The frames of scene 3 in the short show, from its log.
std::vector<uint64_t> SceneThreeFrames() {
  Scratch s;
  std::vector<std::string> args = ShortShow;
  args.insert(args.end(), {"--log", (s / "log").string()});
  const Result r = RunCapture(args, s.path());
  EXPECT_EQ(r.end.code, 0) << r.err;
  std::vector<uint64_t> frames;
  std::istringstream log(ReadAll(s / "log"));
  for (std::string line; std::getline(log, line);) {
    unsigned long long frame = 0;
    int scene = 0;
    if (std::sscanf(line.c_str(), "{\"frame\":%llu,\"tick\":%*u,\"scene\":%d", &frame, &scene) == 2 && scene == 3)
      frames.push_back(frame);
  }
  return frames;
}

CaptureRun Capture(const std::vector<std::string>& program, const std::vector<uint64_t>& frames) {
  Scratch s;
  fs::create_directory(s / "raw");
  std::string select;
  for (uint64_t f : frames) select += (select.empty() ? "" : ",") + std::to_string(f);
  Launch l;
  l.argv = program;
  l.argv.insert(l.argv.end(), ShortShow.begin(), ShortShow.end());
  l.argv.insert(l.argv.end(), {"--raw", (s / "raw").string(), "--select", select});
  l.out = Stream::ToFile(s / "out");
  l.err = Stream::ToFile(s / "err");
  CaptureRun r;
  r.end = Finish(Start(l));
  r.out = ReadAll(s / "out");
  r.err = ReadAll(s / "err");
  for (uint64_t f : frames) {
    char name[32];
    std::snprintf(name, sizeof name, "%06llu.raw", static_cast<unsigned long long>(f));
    r.frames[f] = ReadAll(s / "raw" / name);
  }
  return r;
}

size_t DifferentPixels(const std::string& a, const std::string& b) {
  size_t n = 0;
  for (size_t i = 0; i < 64000 && i < a.size() && i < b.size(); ++i) n += a[i] != b[i];
  return n;
}

TEST(PointCloudCapture, ThroughTheDynamicLoaderTheDuckIsThere) {
  if (access(Loader, X_OK) != 0) GTEST_SKIP() << "no dynamic loader at " << Loader;
  const std::vector<uint64_t> frames = SceneThreeFrames();
  ASSERT_GE(frames.size(), 40u);
  const std::vector<uint64_t> some = {frames[0], frames[20], frames[39]};
  const CaptureRun direct = Capture({CaptureTool}, some);
  const CaptureRun loaded = Capture({Loader, CaptureTool}, some);
  ASSERT_EQ(direct.end.code, 0) << direct.err;
  EXPECT_EQ(loaded.end.code, 0) << loaded.err;
  EXPECT_EQ(loaded.err, "");
  EXPECT_EQ(loaded.out, direct.out);
  for (uint64_t f : some) {
    SCOPED_TRACE("frame " + std::to_string(f));
    ASSERT_EQ(direct.frames.at(f).size(), 64768u);
    EXPECT_EQ(DifferentPixels(loaded.frames.at(f), direct.frames.at(f)), 0u);
  }
}

// One vertex far out (x = 25000.0, 1219.5 once divided) loses that vertex alone: a vertex is
// three glow dots of five pixels, at most 13 pixels, so the frame differs from the duck's in
// at most the 13 it no longer brightens and 13 it might brighten elsewhere. (When one bad
// vertex emptied the object, all 268 drawn vertices piled up at the centre instead.)
TEST(PointCloudCapture, OneVertexOutOfRangeLosesThatVertexAlone) {
  const std::vector<uint64_t> frames = SceneThreeFrames();
  ASSERT_GE(frames.size(), 40u);
  const std::vector<uint64_t> some = {frames[0], frames[20], frames[39]};
  const CaptureRun normal = Capture({CaptureTool}, some);
  ASSERT_EQ(normal.end.code, 0) << normal.err;
  const std::string program = ReadAll(CaptureTool);
  ASSERT_GT(program.size(), static_cast<size_t>(DotObjectBytes));
  struct Case {
    const char* name;
    int vertex;
    size_t fewest, most;  // pixels that differ from the duck's frame
    bool checkedAnew;     // the tail's CRC-32 made for the changed cloud
  };
  // Vertex 1 is turned but never drawn; vertex 135 is drawn in every frame. With the check
  // made anew the value is named; under the build's check the tail is damaged.
  const Case cases[] = {{"vertex 1, never drawn", 1, 0, 0, true},
                        {"vertex 135", 135, 1, 26, true},
                        {"vertex 135 under the build's check", 135, 1, 26, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s("retrace-own-file");
    std::string copy = program;
    PutFloat(copy, copy.size() - DotObjectBytes + 12 * static_cast<size_t>(c.vertex - 1), 25000.0f);
    if (c.checkedAnew)
      copy.replace(copy.size() - DotObjectBytes - 4, 4, Word(Crc32(copy.substr(copy.size() - DotObjectBytes))));
    ASSERT_TRUE(WriteAll(s / "retrace-capture", copy));
    fs::permissions(s / "retrace-capture", fs::perms::owner_all);
    const CaptureRun bad = Capture({(s / "retrace-capture").string()}, some);
    EXPECT_EQ(bad.end.code, 0) << bad.err;
    EXPECT_EQ(bad.out, normal.out) << "the run did not go on to its credits";
    if (c.checkedAnew) {
      EXPECT_EQ(bad.err, "retrace-capture: point cloud: values out of range (1 of 270 vertices)\n");
    } else {
      EXPECT_EQ(bad.err.rfind("retrace-capture: point cloud: damaged (", 0), 0u) << bad.err;
      EXPECT_EQ(LineCount(bad.err), 1u) << bad.err;
    }
    for (uint64_t f : some) {
      SCOPED_TRACE("frame " + std::to_string(f));
      ASSERT_EQ(bad.frames.at(f).size(), 64768u);
      const size_t differ = DifferentPixels(bad.frames.at(f), normal.frames.at(f));
      EXPECT_GE(differ, c.fewest);
      EXPECT_LE(differ, c.most);
    }
  }
}

}  // namespace
}  // namespace retrace

// The copies started by TheOwnFileIsReachedWhenRemovedReplacedOrStartedThroughTheLoader run
// their case instead of the tests.
int main(int argc, char** argv) {
  if (const char* mode = std::getenv("OWN_FILE_CASE")) {
    const char* self = std::getenv("OWN_FILE_SELF");
    const char* out = std::getenv("OWN_FILE_OUT");
    return self && out ? retrace::RunOwnFileCase(mode, self, out) : 2;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
