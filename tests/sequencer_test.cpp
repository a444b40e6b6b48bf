// The scene sequencer, watched frame by frame through whole headless runs of the program: the
// captions and where they stand, the beat pulse against the song's channel 6, scene 2's end
// fade, the first frame on black, Esc, and scenes whose limit is already reached.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/capture_probe.hpp"
#include "app/frame_pacing.hpp"
#include "app/keyboard.hpp"
#include "app/program.hpp"
#include "app/sequencer.hpp"
#include "music/sound.hpp"
#include "runtime/heap.hpp"
#include "scenes/scene.hpp"
#include "music/module_image.hpp"
#include "platform/machine.hpp"
#include "platform/headless/headless.hpp"
#include "platform/pc.hpp"
#include "platform/soundkit.hpp"
#include "render/glow.hpp"
#include "render/pages.hpp"
#include "render/tables.hpp"
#include "render/text.hpp"
#include "scenes/dot_object.hpp"
#include "scenes/line_web.hpp"
#include "scenes/picture.hpp"
#include "tests/support/known_answers.hpp"

namespace retrace {
namespace {

namespace known = testing::known;

using platform::HeadlessOptions;
using platform::HeadlessRecord;

struct Caption {
  int entry;
  int x, y;
  auto operator<=>(const Caption&) const = default;
};

std::string Describe(const std::vector<Caption>& captions) {
  std::string s;
  for (const Caption& c : captions)
    s += std::to_string(c.entry) + "@(" + std::to_string(c.x) + "," + std::to_string(c.y) + ") ";
  return s;
}

// The captions each frame must show, worked out from the song positions that the frames
// see: CaptionStep starts at 1 with each scene and grows at a frame end that reports a
// position other than the one before, up to the scene's cap.
class CaptionModel {
 public:
  // `position` and `row` are what the frame was drawn with: the report of the previous
  // frame end (or of the first SongInfo for the very first frame).
  std::vector<Caption> Next(int scene, unsigned position, unsigned row) {
    if (scene_ != 0) {
      const int cap = scene_ == 4 ? 4 : 3;
      if (position != last_ && step_ < cap) ++step_;
      last_ = position;
    }
    if (scene != scene_) {
      step_ = 1;
      if (scene == 1) last_ = 0;
      if (scene == 2) last_ = 4;
      if (scene == 3) last_ = 8;  // scene 4 goes on from what scene 3 left
    }
    scene_ = scene;
    std::vector<Caption> out;
    switch (scene) {
      case 1:
        if (step_ != 1 && row < 16 && position < 3) out.push_back({step_ - 1, 50, 40 + 20 * step_});
        out.push_back({step_, 50, 60 + 20 * step_});
        break;
      case 2:
        out.push_back({step_ + 3, 50, 60 + 20 * step_});
        break;
      case 3:
        out.push_back({step_ + 6, 0, 20 * step_});
        break;
      case 4:
        out.push_back({step_ + 9, 160, 50 + 25 * step_});
        break;
    }
    return out;
  }
  int Step() const { return step_; }

 private:
  int scene_ = 0;
  int step_ = 1;
  unsigned last_ = 0;
};

// Checks that the frame shows exactly these captions: every pixel their glyphs set holds
// colour 1 (or, where a lightning bolt went over it afterwards, 1 lowered by glow dots), and
// no other pixel holds 1. Returns the first fault found, or nothing.
std::string CheckCaptions(const uint8_t* frame, const std::vector<Caption>& captions, bool boltsAfterCaption) {
  static std::vector<uint8_t> mask(PageBytes);
  std::fill(mask.begin(), mask.end(), 0);
  for (const Caption& c : captions) known::DrawMask(mask.data(), c.x, c.y, known::CaptionTexts[c.entry - 1]);
  for (int i = 0; i < PageBytes; ++i) {
    const uint8_t v = frame[i];
    if (mask[i]) {
      const int lowered = (1 - v + 256) % 256;
      if (v != 1 && !(boltsAfterCaption && lowered % 5 == 0 && lowered <= 60))
        return "caption pixel (" + std::to_string(i % 320) + "," + std::to_string(i / 320) + ") holds " +
               std::to_string(v);
    } else if (v == 1) {
      return "stray colour 1 at (" + std::to_string(i % 320) + "," + std::to_string(i / 320) + ")";
    }
  }
  return {};
}

// The rows of the song on which channel 6 has an entry, read from the module image the
// program carries (S3M packed rows).
struct SongBeat {
  std::vector<uint8_t> orders;
  std::vector<std::array<bool, 64>> channel6;  // per pattern, per row
};

SongBeat ReadSongBeat() {
  const uint8_t* m = ModuleImageData;
  auto u16 = [m](size_t at) { return static_cast<size_t>(m[at] | m[at + 1] << 8); };
  SongBeat beat;
  const size_t songLength = u16(42), instruments = u16(44), patterns = u16(46);
  beat.orders.assign(m + 105, m + 105 + songLength);
  size_t at = 105 + songLength + 64 * instruments;
  for (size_t p = 0; p < patterns; ++p) {
    const size_t length = u16(at);
    size_t cursor = at + 2;
    std::array<bool, 64> rows{};
    for (size_t r = 0; r < 64; ++r) {
      for (uint8_t flags; (flags = m[cursor++]) != 0;) {
        if ((flags & 31) == 6) rows[r] = true;
        cursor += (flags & 0x20 ? 2 : 0) + (flags & 0x40 ? 1 : 0) + (flags & 0x80 ? 2 : 0);
      }
    }
    beat.channel6.push_back(rows);
    at += 2 + length;
  }
  return beat;
}

// The beat pulse's level after UpdateBeatPulse, given the level before and the trigger byte.
int PulseLevel(int before, uint8_t trigger) {
  const int level = trigger ? 62 : before;
  return level != 63 && level != 0 ? level - 2 : 63;
}

// What one presented frame showed and what the show's state was.
struct Frame {
  uint64_t tick;
  CaptureProbe probe;
  uint8_t trigger;  // the Flags of channel 6 that the frame was drawn with
  std::array<uint8_t, 768> dac;
  std::vector<Caption> captions;  // as the model expects them
  std::string captionFault;       // for the frames whose pixels were checked
  bool pixelsChecked = false;
};

struct Watch {
  std::vector<Frame> frames;
  CaptionModel model;
  std::vector<Caption> previous;
  std::vector<uint8_t> lastFrame = std::vector<uint8_t>(PageBytes);
  // Keys raised while frame k is being presented: scan codes by frame number.
  std::map<uint64_t, std::vector<uint8_t>> keysAtFrame;
  std::function<void(uint64_t, const platform::ScreenState&)> extra;
};

Watch* watching = nullptr;

void OnPresent(uint64_t k, uint64_t tick) {
  Watch& w = *watching;
  static platform::ScreenState screen;
  platform::ReadScreen(screen);
  Frame f{};
  f.tick = tick;
  f.probe = ReadCaptureProbe();
  f.trigger = PlayerInfoRef ? PlayerInfoRef->Channels[6].Flags : 0;
  std::memcpy(f.dac.data(), screen.dac, 768);
  f.captions = w.model.Next(f.probe.scene, f.probe.position, f.probe.row);
  // Pixels are checked where the captions change (on both sides of the change), and on
  // every 16th frame.
  const bool changed = f.captions != w.previous;
  if (changed && !w.frames.empty() && !w.frames.back().pixelsChecked) {
    Frame& before = w.frames.back();
    before.pixelsChecked = true;
    before.captionFault = CheckCaptions(w.lastFrame.data(), before.captions, before.probe.scene == 2);
  }
  if (changed || k % 16 == 0 || k <= 2) {
    f.pixelsChecked = true;
    f.captionFault = CheckCaptions(screen.frame, f.captions, f.probe.scene == 2);
  }
  w.previous = f.captions;
  std::memcpy(w.lastFrame.data(), screen.frame, PageBytes);
  w.frames.push_back(std::move(f));
  if (w.extra) w.extra(k, screen);
  auto keys = w.keysAtFrame.find(k);
  if (keys != w.keysAtFrame.end())
    for (uint8_t code : keys->second) platform::RaiseKeyboardInterrupt(code);
}

int RunShow(HeadlessOptions options, Watch& watch, HeadlessRecord& record) {
  options.echoStdout = false;
  options.time = TimeOfDay{12, 0, 0, 0};
  watching = &watch;
  const int code = platform::RunHeadless(options, &ProgramMain, &record, &OnPresent);
  watching = nullptr;
  return code;
}

std::string CaptionFaults(const Watch& watch) {
  for (size_t k = 0; k < watch.frames.size(); ++k)
    if (!watch.frames[k].captionFault.empty())
      return "frame " + std::to_string(k + 1) + " (" + Describe(watch.frames[k].captions) +
             "): " + watch.frames[k].captionFault;
  return {};
}

// The frames of one whole run without Esc, read by the checks below.
struct WholeRun {
  Watch watch;
  HeadlessRecord record;
  int code = -1;
  int blackFrameFaults = -1;  // frame 1: pixels away from the web that are neither 0 nor caption
  int webPixels = -1;         // frame 1: pixels the web changed near the centre
  int frame1BackdropLike = -1, frame2BackdropLike = -1;
};

const WholeRun& TheWholeRun() {
  static WholeRun run = [] {
    WholeRun r;
    r.watch.extra = [&r](uint64_t k, const platform::ScreenState& s) {
      if (k > 2) return;
      int faults = 0, backdropLike = 0, web = 0;
      for (int i = 0; i < PageBytes; ++i) {
        const uint8_t v = s.frame[i];
        // All nodes start at (160, 100) and move at most two steps in the first frame, and the
        // first wobble offsets are 0 or 1: the web stays well inside this box.
        const int x = i % 320, y = i / 320;
        if (x >= 150 && x <= 170 && y >= 90 && y <= 110)
          web += v != 0;
        else
          faults += v != 0 && v != 1;
        // Where the backdrop holds noise, a frame shows it unless something was drawn there.
        backdropLike += BackdropPage[i] != 0 && v == BackdropPage[i];
      }
      if (k == 1) {
        r.blackFrameFaults = faults;
        r.webPixels = web;
        r.frame1BackdropLike = backdropLike;
      } else {
        r.frame2BackdropLike = backdropLike;
      }
    };
    r.code = RunShow({}, r.watch, r.record);
    r.watch.extra = nullptr;
    return r;
  }();
  return run;
}

void WholeRunPlaysTheFourScenesInOrderOneFramePerTick(const WholeRun& run) {
  ASSERT_EQ(run.code, 0);
  const auto& frames = run.watch.frames;
  ASSERT_GT(frames.size(), 4000u);
  int scene = 1;
  for (size_t k = 0; k < frames.size(); ++k) {
    const Frame& f = frames[k];
    ASSERT_EQ(f.tick, k + 1);
    ASSERT_TRUE(f.probe.scene == scene || f.probe.scene == scene + 1) << "frame " << k + 1;
    scene = f.probe.scene;
    // Each scene draws while the position is below its limit: 4, 8, 12, 16.
    ASSERT_LT(f.probe.position, 4u * static_cast<unsigned>(scene)) << "frame " << k + 1;
    if (k > 0 && frames[k - 1].probe.scene != scene) {
      EXPECT_EQ(f.probe.position, 4u * static_cast<unsigned>(scene - 1)) << "first frame of scene " << scene;
    }
  }
  EXPECT_EQ(scene, 4);
  EXPECT_EQ(frames.back().probe.position, 15u);
}

void CaptionsFollowTheSongPositionFrameByFrame(const WholeRun& run) {
  ASSERT_EQ(run.code, 0);
  EXPECT_EQ(CaptionFaults(run.watch), "");
  std::map<unsigned, std::set<Caption>> byPosition;
  std::map<int, int> highestStep;
  int checked = 0;
  for (const Frame& f : run.watch.frames) {
    checked += f.pixelsChecked;
    for (const Caption& c : f.captions) byPosition[f.probe.position].insert(c);
    highestStep[f.probe.scene] = std::max(highestStep[f.probe.scene], f.probe.captionStep);
  }
  EXPECT_GT(checked, 400);
  // The timeline of a run without Esc.
  const std::map<unsigned, std::set<Caption>> timeline = {
      {0, {{1, 50, 80}}},
      {1, {{2, 50, 100}, {1, 50, 80}}},
      {2, {{3, 50, 120}, {2, 50, 100}}},
      {3, {{3, 50, 120}}},
      {4, {{4, 50, 80}}},
      {5, {{5, 50, 100}}},
      {6, {{6, 50, 120}}},
      {7, {{6, 50, 120}}},
      {8, {{7, 0, 20}}},
      {9, {{8, 0, 40}}},
      {10, {{9, 0, 60}}},
      {11, {{9, 0, 60}}},
      {12, {{10, 160, 75}}},
      {13, {{11, 160, 100}}},
      {14, {{12, 160, 125}}},
      {15, {{13, 160, 150}}},
  };
  EXPECT_EQ(byPosition, timeline);
  // The caps: 3 in scenes 1 to 3 (scene 1 sees three changes, scenes 2 and 3 start on their
  // first position), 4 in scene 4.
  EXPECT_EQ(highestStep, (std::map<int, int>{{1, 3}, {2, 3}, {3, 3}, {4, 4}}));
}

void CaptionStepIsTheModelsInEveryFrame(const WholeRun& run) {
  CaptionModel model;
  for (size_t k = 0; k < run.watch.frames.size(); ++k) {
    const Frame& f = run.watch.frames[k];
    model.Next(f.probe.scene, f.probe.position, f.probe.row);
    ASSERT_EQ(f.probe.captionStep, model.Step()) << "frame " << k + 1;
  }
}

void OldCaptionStaysForTheFirstSixteenRowsOfPositionsOneAndTwo(const WholeRun& run) {
  std::map<unsigned, std::set<unsigned>> rowsWithTwo;
  for (const Frame& f : run.watch.frames)
    if (f.captions.size() == 2) rowsWithTwo[f.probe.position].insert(f.probe.row);
  std::set<unsigned> firstSixteen;
  for (unsigned r = 0; r < 16; ++r) firstSixteen.insert(r);
  EXPECT_EQ(rowsWithTwo, (std::map<unsigned, std::set<unsigned>>{{1, firstSixteen}, {2, firstSixteen}}));
}

void FirstFrameOfSceneOneShowsTheWebOnBlack(const WholeRun& run) {
  ASSERT_EQ(run.code, 0);
  // Frame 1: away from the web every pixel is 0 or caption colour 1; the backdrop shows
  // nowhere. From frame 2 on the backdrop is under the web.
  EXPECT_EQ(run.blackFrameFaults, 0);
  EXPECT_GT(run.webPixels, 5);
  EXPECT_EQ(run.frame1BackdropLike, 0);
  EXPECT_GT(run.frame2BackdropLike, 50000);
}

void BeatPulseFollowsChannelSixOfTheSong(const WholeRun& run) {
  ASSERT_EQ(run.code, 0);
  const SongBeat beat = ReadSongBeat();
  ASSERT_EQ(beat.orders.size(), 20u);
  int level = 63, triggers = 0, restores = 0, frames = 0;
  for (size_t k = 0; k < run.watch.frames.size(); ++k) {
    const Frame& f = run.watch.frames[k];
    if (f.probe.scene != 1) break;
    SCOPED_TRACE("frame " + std::to_string(k + 1) + " position " + std::to_string(f.probe.position) + " row " +
                 std::to_string(f.probe.row));
    ++frames;
    // The trigger byte is set exactly on the rows where channel 6 has an entry.
    const uint8_t pattern = beat.orders.at(f.probe.position);
    ASSERT_LT(pattern, beat.channel6.size());
    // Frame 1 is drawn with the first SongInfo, taken right after SongPlay before a row has
    // been played, so it has no trigger yet.
    ASSERT_EQ(f.trigger != 0, k > 0 && beat.channel6[pattern].at(f.probe.row));
    const int before = level;
    level = PulseLevel(level, f.trigger);
    triggers += f.trigger != 0;
    restores += before == 0 && level == 63;
    ASSERT_EQ(f.probe.fadeLevel, level);
    // The green ramp as presented.
    for (const auto& e : known::RampEntries) ASSERT_EQ(known::CheckEntryAt(f.dac.data(), e, level), "");
    // Nothing below the ramp changes: white is the full-level white.
    ASSERT_EQ(f.dac[3], 62);
  }
  EXPECT_GT(frames, 2000);
  EXPECT_GT(triggers, 100);
  EXPECT_GT(restores, 0);
}

void SceneTwoFadesFromRow51OfPosition7AndSceneThreeRestores(const WholeRun& run) {
  const auto& frames = run.watch.frames;
  int level = 63, faded = 0;
  bool inScene2 = false, restored = false;
  for (size_t k = 0; k < frames.size() && !restored; ++k) {
    const Frame& f = frames[k];
    SCOPED_TRACE("frame " + std::to_string(k + 1));
    if (f.probe.scene == 2) {
      // The fade step after the previous frame end, as this frame shows it.
      if (inScene2 && f.probe.row > 50 && f.probe.position == 7) {
        --level;
        ++faded;
      }
      inScene2 = true;
      ASSERT_EQ(f.probe.fadeLevel, level);
      // The whole Palette at the level; below 0 it is black.
      for (const auto& e : known::TellingEntries) ASSERT_EQ(known::CheckEntryAt(f.dac.data(), e, level), "");
    } else if (f.probe.scene == 3 && inScene2) {
      // Scene 3's entry sends the Palette at full level again.
      for (const auto& e : known::TellingEntries) EXPECT_EQ(known::CheckEntryAt(f.dac.data(), e, 63), "");
      restored = true;
    }
  }
  EXPECT_TRUE(restored);
  EXPECT_GT(faded, 63);  // past black, which stays black
  // Scene 4 sends no Palette at its start: it goes on at the level of scene 3's entry (its
  // own closing fade, over its last position, has a check of its own).
  for (size_t k = 0; k < frames.size(); ++k) {
    const Frame& f = frames[k];
    if (f.probe.scene < 3 || f.probe.position >= 15) continue;
    for (const auto& e : known::TellingEntries)
      ASSERT_EQ(known::CheckEntryAt(f.dac.data(), e, 63), "") << "frame " << k + 1;
  }
}

// Scene 4 closes as scene 2 does, over the last rows of its last position: from row 51 of
// position 15 each frame end takes the palette one level down (the level set at its entry, 63,
// until then).
void SceneFourFadesFromRow51OfPosition15(const WholeRun& run) {
  const auto& frames = run.watch.frames;
  int level = 63, faded = 0;
  bool inScene4 = false;
  for (size_t k = 0; k < frames.size(); ++k) {
    const Frame& f = frames[k];
    if (f.probe.scene != 4) continue;
    SCOPED_TRACE("frame " + std::to_string(k + 1));
    if (inScene4 && f.probe.row > 50 && f.probe.position == 15) {
      --level;
      ++faded;
    }
    inScene4 = true;
    ASSERT_EQ(f.probe.fadeLevel, level);
    if (f.probe.position == 15 && level != 63) {
      for (const auto& e : known::TellingEntries) {
        ASSERT_EQ(known::CheckEntryAt(f.dac.data(), e, level), "");
      }
    }
  }
  EXPECT_TRUE(inScene4);
  EXPECT_GT(faded, 0);
}

// One run of the whole show serves all these checks.
TEST(Sequencer, WholeRunWithoutEsc) {
  const WholeRun& run = TheWholeRun();
  ASSERT_EQ(run.code, 0);
  const std::pair<const char*, void (*)(const WholeRun&)> checks[] = {
      {"the four scenes in order, one frame per tick", &WholeRunPlaysTheFourScenesInOrderOneFramePerTick},
      {"captions follow the song position frame by frame", &CaptionsFollowTheSongPositionFrameByFrame},
      {"CaptionStep is the model's in every frame", &CaptionStepIsTheModelsInEveryFrame},
      {"the old caption stays for the first 16 rows of positions 1 and 2",
       &OldCaptionStaysForTheFirstSixteenRowsOfPositionsOneAndTwo},
      {"the first frame of scene 1 shows the web on black", &FirstFrameOfSceneOneShowsTheWebOnBlack},
      {"the beat pulse follows channel 6 of the song", &BeatPulseFollowsChannelSixOfTheSong},
      {"scene 2 fades from row 51 of position 7, scene 3 restores", &SceneTwoFadesFromRow51OfPosition7AndSceneThreeRestores},
      {"scene 4 fades from row 51 of position 15", &SceneFourFadesFromRow51OfPosition15},
  };
  for (const auto& [name, check] : checks) {
    SCOPED_TRACE(name);
    check(run);
  }
}

// ---- Esc ----------------------------------------------------------------------------------

TEST(Sequencer, EscInSceneOneAtPositionOneCarriesSceneTwoThroughItsCaptions) {
  Watch watch;
  HeadlessRecord record;
  HeadlessOptions options;
  options.escTicks = {700};  // scene 1, position 1
  // Esc again 50 frames into scene 3: scene 4 then starts at position 8.
  uint64_t scene3Start = 0;
  watch.extra = [&](uint64_t k, const platform::ScreenState&) {
    if (watch.frames.back().probe.scene == 3 && scene3Start == 0) scene3Start = k;
    if (scene3Start && k == scene3Start + 50) platform::RaiseKeyboardInterrupt(0x01);
    if (scene3Start && k == scene3Start + 51) platform::RaiseKeyboardInterrupt(0x81);
  };
  ASSERT_EQ(RunShow(options, watch, record), 0);
  EXPECT_EQ(CaptionFaults(watch), "");
  const auto& frames = watch.frames;
  ASSERT_GT(frames.size(), 702u);

  EXPECT_EQ(frames[699].probe.scene, 1);
  EXPECT_EQ(frames[699].probe.position, 1u);
  // Scene 2 starts at once, still at position 1, with LastPosition 4.
  EXPECT_EQ(frames[700].probe.scene, 2);
  EXPECT_EQ(frames[700].probe.position, 1u);
  EXPECT_EQ(frames[700].captions, (std::vector<Caption>{{4, 50, 80}}));
  // Its first frame end finds 1 ≠ 4.
  EXPECT_EQ(frames[701].captions, (std::vector<Caption>{{5, 50, 100}}));
  size_t k = 701;
  while (k < frames.size() && frames[k].probe.position == 1) EXPECT_EQ(frames[k++].probe.captionStep, 2);
  ASSERT_LT(k, frames.size());
  EXPECT_EQ(frames[k].probe.position, 2u);
  // The next change moves it to 3, where it stays until position 8.
  for (; k < frames.size() && frames[k].probe.scene == 2; ++k) {
    ASSERT_EQ(frames[k].captions, (std::vector<Caption>{{6, 50, 120}})) << "frame " << k + 1;
    ASSERT_LT(frames[k].probe.position, 8u);
  }
  ASSERT_LT(k, frames.size());
  EXPECT_EQ(frames[k - 1].probe.position, 7u);
  EXPECT_EQ(frames[k].probe.position, 8u);
  // The fade ran as usual: the last frames of scene 2 are black.
  EXPECT_LT(frames[k - 1].probe.fadeLevel, 0);
  EXPECT_EQ(frames[k - 1].dac[3], 0);
  EXPECT_EQ(frames[k].dac[3], 62);

  // Scene 4 from position 8: the cap of 4 is reached at position 11 and holds.
  ASSERT_NE(scene3Start, 0u);
  const size_t scene4 = scene3Start + 50;  // index of the frame after the one Esc was seen in
  ASSERT_LT(scene4, frames.size());
  EXPECT_EQ(frames[scene4 - 1].probe.scene, 3);
  EXPECT_EQ(frames[scene4].probe.scene, 4);
  std::map<unsigned, std::set<Caption>> byPosition;
  for (size_t i = scene4; i < frames.size(); ++i) {
    ASSERT_LE(frames[i].probe.captionStep, 4);
    for (const Caption& c : frames[i].captions) byPosition[frames[i].probe.position].insert(c);
  }
  EXPECT_EQ(byPosition[8], (std::set<Caption>{{10, 160, 75}}));
  EXPECT_EQ(byPosition[9], (std::set<Caption>{{11, 160, 100}}));
  EXPECT_EQ(byPosition[10], (std::set<Caption>{{12, 160, 125}}));
  for (unsigned p = 11; p <= 15; ++p) EXPECT_EQ(byPosition[p], (std::set<Caption>{{13, 160, 150}})) << p;
  EXPECT_EQ(frames.back().probe.position, 15u);
}

TEST(Sequencer, EscEndsTheSceneInWhichItIsSeen) {
  struct Case {
    const char* name;
    std::vector<uint64_t> escTicks;
    uint64_t holdFrom;                              // Esc held down from this tick on
    std::map<uint64_t, std::vector<uint8_t>> keys;  // raised while frame k is presented
    std::vector<uint64_t> sceneStarts;              // first frames of scenes 2, 3, 4
    uint64_t frames;
  } cases[] = {
      {"four presses reach the credits early", {100, 200, 300, 400}, 0, {}, {101, 201, 301}, 400},
      // The repeats of a held key set Esc again after each scene start cleared it.
      {"Esc held down", {}, 50, {}, {51, 52, 53}, 53},
      // A press and release between two loop tests is not seen; a press is, at the next test.
      {"press and release inside a frame", {}, 30, {{10, {0x01, 0x81}}, {20, {0x01}}, {21, {0x81}}}, {21, 31, 32},
       32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Watch watch;
    watch.keysAtFrame = c.keys;
    HeadlessRecord record;
    HeadlessOptions options;
    options.escTicks = c.escTicks;
    options.maxTicks = c.holdFrom;
    ASSERT_EQ(RunShow(options, watch, record), 0);
    ASSERT_EQ(watch.frames.size(), c.frames);
    std::vector<uint64_t> starts;
    for (size_t k = 1; k < watch.frames.size(); ++k)
      if (watch.frames[k].probe.scene != watch.frames[k - 1].probe.scene) starts.push_back(k + 1);
    EXPECT_EQ(starts, c.sceneStarts);
    EXPECT_EQ(watch.frames.back().probe.scene, 4);
    // The music stopped wherever it was; the credits follow.
    EXPECT_LT(watch.frames.back().probe.position, 2u);
    EXPECT_NE(record.standardOutput.find("minimalistic greetspart:"), std::string::npos);
    EXPECT_EQ(CaptionFaults(watch), "");
  }
}

// ---- Scenes whose limit is already reached --------------------------------------------------

// The song is not played: SongInfo then reports failure and leaves the reference alone, so
// the sequencer reads a PlayerInfo that stays at the position the test gives it. The frame
// timer runs, so any frame that is drawn is also presented.
PlayerInfo stillInfo{};
std::vector<int> presentedScenes;

void RunScenesAtAFixedPosition() {
  KeyboardUnitStart();
  LineWeb = static_cast<LineNode*>(GetMem(LineNodeCount * sizeof(LineNode)));
  DotObject = static_cast<Vertex*>(GetMem(DotObjectBytes));
  RotatedObject = static_cast<Vertex*>(GetMem(DotObjectBytes));
  std::memset(static_cast<void*>(DotObject), 0, DotObjectBytes);
  std::memset(static_cast<void*>(RotatedObject), 0, DotObjectBytes);
  AllocatePages();
  BuildSineTables();
  BuildWobbleTable();
  BuildPalette();
  SetVideoMode(Mode13h);
  if (SoundSetDefaults() != soundOk || SoundInit() != soundOk) ExitProgram(90);
  if (SyncStart(1, &OnFrameTick, nullptr, nullptr) != soundOk) ExitProgram(91);
  KeyboardInstall();
  PlayerInfoRef = &stillInfo;
  PlayerInfo* reference = &stillInfo;
  if (SongInfo(&reference) == soundOk || reference != &stillInfo) ExitProgram(92);
  for (int i = 0; i < LineNodeCount; ++i) LineWeb[i] = LineNode{10, 10, 300, 190, 7};
  SwayIndex = 5;
  SetPaletteScaled(0, Palette);
  RunScenes();
  // Scene 1 drew no line and moved no node.
  for (int i = 0; i < LineNodeCount; ++i)
    if (LineWeb[i].Phase != 7 || LineWeb[i].X != 10) ExitProgram(93);
  KeyboardRestore();
  PlayerInfoRef = nullptr;
  ExitProgram(0);
}

TEST(Sequencer, ASceneWhoseLimitIsReachedRunsItsEntryStepsAndNoFrame) {
  struct Case {
    uint16_t position;
    std::vector<uint64_t> escTicks;
    std::vector<int> scenes;  // scene of each presented frame
    uint16_t lastPosition;
    int16_t captionStep;
  } cases[] = {
      {16, {}, {}, 8, 1},        // the entry steps of all four scenes and no frame at all
      {12, {2}, {4, 4}, 12, 2},  // scene 4 goes on from the LastPosition 8 of scene 3's entry
      {8, {3, 6}, {3, 3, 3, 4, 4, 4}, 8, 1},
      {4, {1, 2, 4}, {2, 3, 4, 4}, 4, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    stillInfo = PlayerInfo{};
    stillInfo.Position = c.position;
    presentedScenes.clear();
    HeadlessOptions options;
    options.echoStdout = false;
    options.escTicks = c.escTicks;
    HeadlessRecord record;
    const int code = platform::RunHeadless(options, &RunScenesAtAFixedPosition, &record, [](uint64_t, uint64_t) {
      presentedScenes.push_back(ReadCaptureProbe().scene);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(presentedScenes, c.scenes);
    EXPECT_EQ(record.frames, c.scenes.size());
    // Scenes 3 and 4 set their start values whether or not they drew.
    EXPECT_EQ(CentreX, 200);
    EXPECT_EQ(CentreY, 120);
    EXPECT_EQ(DepthOffset, -400);
    EXPECT_EQ(LastPosition, c.lastPosition);
    EXPECT_EQ(CaptionStep, c.captionStep);
    EXPECT_EQ(FadeLevel, 63);
    const auto count = [&](int scene) { return static_cast<int>(std::count(c.scenes.begin(), c.scenes.end(), scene)); };
    EXPECT_EQ(DotAngle, 1 + count(3));
    EXPECT_EQ(SwayIndex, 100 + 3 * count(2));  // set by scene 2's entry even with no frame
    EXPECT_EQ(WobbleIndex, 1 + 2 * count(4));
    // The Palette went up at full level at the scene starts, though no frame was drawn.
    static platform::ScreenState screen;
    platform::ReadScreen(screen);
    EXPECT_EQ(screen.dac[3], 62);
    EXPECT_EQ(screen.presents, c.scenes.size());
  }
}

}  // namespace
}  // namespace retrace
