// End to end through the real capture tool: a whole run at a fixed time of day, its log, and
// the raw frames it writes, checked against the rules of the show: the caption timeline, the
// first frame on black and the beat pulse's palette levels.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "render/pages.hpp"
#include "tests/support/known_answers.hpp"

namespace retrace {
namespace {

namespace known = testing::known;

namespace fs = std::filesystem;

struct LogLine {
  unsigned long long frame, tick;
  int scene;
  unsigned position, row;
  int captionStep, fadeLevel;
};

std::vector<LogLine> ReadLog(const fs::path& file) {
  std::vector<LogLine> lines;
  std::ifstream in(file);
  for (std::string text; std::getline(in, text);) {
    LogLine l{};
    const int fields = std::sscanf(text.c_str(),
                                   "{\"frame\":%llu,\"tick\":%llu,\"scene\":%d,\"position\":%u,\"row\":%u,"
                                   "\"caption_step\":%d,\"fade_level\":%d}",
                                   &l.frame, &l.tick, &l.scene, &l.position, &l.row, &l.captionStep, &l.fadeLevel);
    EXPECT_EQ(fields, 7) << text;
    lines.push_back(l);
  }
  return lines;
}

std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Caption {
  int entry;
  int x, y;
  auto operator<=>(const Caption&) const = default;
};

// The captions of each frame from the positions the frames were drawn with.
std::vector<std::vector<Caption>> ExpectedCaptions(const std::vector<LogLine>& log) {
  std::vector<std::vector<Caption>> out;
  int scene = 0, step = 1;
  unsigned last = 0;
  for (const LogLine& l : log) {
    if (scene != 0) {
      // The previous frame end reported l.position.
      if (l.position != last && step < (scene == 4 ? 4 : 3)) ++step;
      last = l.position;
    }
    if (l.scene != scene) {
      step = 1;
      if (l.scene == 1) last = 0;
      if (l.scene == 2) last = 4;
      if (l.scene == 3) last = 8;
    }
    scene = l.scene;
    std::vector<Caption> c;
    if (scene == 1 && step != 1 && l.row < 16 && l.position < 3) c.push_back({step - 1, 50, 40 + 20 * step});
    if (scene == 1) c.push_back({step, 50, 60 + 20 * step});
    if (scene == 2) c.push_back({step + 3, 50, 60 + 20 * step});
    if (scene == 3) c.push_back({step + 6, 0, 20 * step});
    if (scene == 4) c.push_back({step + 9, 160, 50 + 25 * step});
    out.push_back(c);
    EXPECT_EQ(l.captionStep, step) << "frame " << l.frame;
  }
  return out;
}

// Compares the frame with a copy into which the expected captions are drawn: they must agree
// except where a lightning bolt lowered a caption pixel after it was drawn (scene 2), and no
// pixel outside the captions may hold colour 1.
std::string CheckCaptions(const uint8_t* frame, const std::vector<Caption>& captions, bool boltsAfterCaption) {
  std::vector<uint8_t> copy(frame, frame + PageBytes), mask(PageBytes, 0);
  for (const Caption& c : captions) {
    known::DrawMask(copy.data(), c.x, c.y, known::CaptionTexts[c.entry - 1]);
    known::DrawMask(mask.data(), c.x, c.y, known::CaptionTexts[c.entry - 1]);
  }
  const auto at = [](int i) { return "(" + std::to_string(i % 320) + "," + std::to_string(i / 320) + ")"; };
  for (int i = 0; i < PageBytes; ++i) {
    if (copy[i] != frame[i]) {
      const int lowered = (copy[i] - frame[i] + 256) % 256;
      if (!(boltsAfterCaption && lowered % 5 == 0 && lowered <= 60))
        return "caption pixel " + at(i) + " holds " + std::to_string(frame[i]);
    }
    if (frame[i] == 1 && !mask[i]) return "stray colour 1 at " + at(i);
  }
  return {};
}

class CaptureRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("retrace-e2e-" + std::to_string(getpid())));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_ / "raw");
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  // Runs the capture tool; returns its exit code.
  static int Capture(const std::string& arguments, const std::string& name) {
    const std::string command = std::string("'") + RETRACE_BINARY_DIR + "/retrace-capture' --time 12:00:00.00 " +
                                arguments + " > '" + (*dir_ / (name + ".out")).string() + "' 2> '" +
                                (*dir_ / (name + ".err")).string() + "'";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  static fs::path* dir_;
};

fs::path* CaptureRun::dir_ = nullptr;

TEST_F(CaptureRun, RawFramesShowTheCaptionsTheBlackFirstFrameAndTheBeatPulse) {
  // First the log alone, to choose the frames worth writing.
  ASSERT_EQ(Capture("--log '" + (*dir_ / "first.jsonl").string() + "'", "first"), 0)
      << ReadText(*dir_ / "first.err");
  const std::vector<LogLine> log = ReadLog(*dir_ / "first.jsonl");
  ASSERT_GT(log.size(), 4000u);
  for (size_t k = 0; k < log.size(); ++k) ASSERT_EQ(log[k].frame, k + 1);
  const auto captions = ExpectedCaptions(log);

  // Frames 1..120 (scene 1: triggers, fades to 0 and restores) and both sides of every
  // caption change.
  std::set<size_t> chosen;
  for (size_t k = 1; k <= 120; ++k) chosen.insert(k);
  for (size_t k = 1; k < log.size(); ++k)
    if (captions[k] != captions[k - 1]) chosen.insert({k, k + 1});
  std::string select;
  for (size_t k : chosen) select += (select.empty() ? "" : ",") + std::to_string(k);

  ASSERT_EQ(Capture("--raw '" + (*dir_ / "raw").string() + "' --select " + select + " --log '" +
                        (*dir_ / "second.jsonl").string() + "'",
                    "second"),
            0)
      << ReadText(*dir_ / "second.err");
  // The run is the same at the same time of day, and it ends with the credits.
  EXPECT_EQ(ReadText(*dir_ / "first.jsonl"), ReadText(*dir_ / "second.jsonl"));
  EXPECT_NE(ReadText(*dir_ / "second.out").find("minimalistic greetspart:"), std::string::npos);

  // Only the chosen frames were written.
  size_t written = 0;
  for (const auto& entry : fs::directory_iterator(*dir_ / "raw")) {
    ++written;
    const size_t k = std::stoul(entry.path().stem().string());
    EXPECT_EQ(chosen.count(k), 1u) << entry.path();
    EXPECT_EQ(fs::file_size(entry.path()), static_cast<uintmax_t>(PageBytes + 768));
  }
  EXPECT_EQ(written, chosen.size());

  int pulseFramesChecked = 0;
  std::set<int> levelsSeen;
  for (size_t k : chosen) {
    SCOPED_TRACE("frame " + std::to_string(k));
    char name[32];
    std::snprintf(name, sizeof name, "%06zu.raw", k);
    const std::string bytes = ReadText(*dir_ / "raw" / name);
    ASSERT_EQ(bytes.size(), static_cast<size_t>(PageBytes + 768));
    const auto* frame = reinterpret_cast<const uint8_t*>(bytes.data());
    const uint8_t* dac = frame + PageBytes;
    const LogLine& l = log[k - 1];

    EXPECT_EQ(CheckCaptions(frame, captions[k - 1], l.scene == 2), "");

    if (k == 1 || k == 2) {
      // Frame 1 is the web on black: away from the centre, where all nodes start, only 0
      // and caption pixels. Frame 2 has the backdrop's noise everywhere.
      int away = 0;
      for (int i = 0; i < PageBytes; ++i) {
        const int x = i % 320, y = i / 320;
        if (!(x >= 150 && x <= 170 && y >= 90 && y <= 110)) away += frame[i] != 0 && frame[i] != 1;
      }
      if (k == 1) {
        EXPECT_EQ(away, 0);
      } else {
        EXPECT_GT(away, 50000);
      }
    }

    if (l.scene == 1 && k < log.size()) {
      // The beat pulse: the level rises to 60 on a trigger, falls by 2, and returns to 63
      // from 0 (or stays there when idle).
      if (k > 1) {
        const int before = log[k - 2].fadeLevel;
        const bool fromIdle = before == 63 || before == 0;
        EXPECT_TRUE(l.fadeLevel == 60 || (fromIdle && l.fadeLevel == 63) || (!fromIdle && l.fadeLevel == before - 2))
            << before << " then " << l.fadeLevel;
      }
      // The display holds this frame through the next tick, and the next frame's upload of
      // the full ramp, when it has one, comes before that tick.
      const int level = log[k].fadeLevel == 63 ? 63 : l.fadeLevel;
      for (const auto& e : known::RampEntries)
        ASSERT_EQ(known::CheckEntryAt(dac, e, level), "") << "log level " << l.fadeLevel;
      // Below the ramp, untouched by the pulse: as the upload at 63 left it.
      for (const auto& e : known::TellingEntries) {
        if (e.entry < 192) {
          EXPECT_EQ(known::CheckEntryAt(dac, e, 63), "");
        }
      }
      ++pulseFramesChecked;
      levelsSeen.insert(l.fadeLevel);
    }
  }
  EXPECT_GE(pulseFramesChecked, 120);
  // The window held the whole cycle: idle, the trigger level, the decay, and 0.
  for (int level : {63, 60, 30, 2, 0}) EXPECT_EQ(levelsSeen.count(level), 1u) << level;
}

}  // namespace
}  // namespace retrace
