// The run's audio against its pictures: the beat channel's strokes are heard at the frames
// where the show's status reaches their rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/program.hpp"
#include "app/sequencer.hpp"
#include "music/sound.hpp"
#include "platform/headless/headless.hpp"
#include "programs/retrace-capture/files.hpp"
#include "tests/support/scratch.hpp"

namespace retrace {
namespace {

struct FrameStatus {
  uint64_t frame;
  uint16_t position, row;
  uint8_t beat;
  int scene;
};

std::vector<int16_t> ReadWavMono(const std::string& path, int& rate) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_GE(bytes.size(), 44u);
  if (bytes.size() < 44) return {};
  rate = static_cast<uint8_t>(bytes[24]) | static_cast<uint8_t>(bytes[25]) << 8 | static_cast<uint8_t>(bytes[26]) << 16;
  std::vector<int16_t> mono((bytes.size() - 44) / 4);
  for (size_t i = 0; i < mono.size(); ++i) {
    int16_t l, r;
    std::memcpy(&l, &bytes[44 + 4 * i], 2);
    std::memcpy(&r, &bytes[44 + 4 * i + 2], 2);
    mono[i] = static_cast<int16_t>((l + r) / 2);
  }
  return mono;
}

TEST(AudioAndPictures, BeatStrokesAreHeardWhereTheFramesShowThem) {
  const std::string wav = testing::ScratchPath("beat.wav");
  platform::HeadlessOptions options;
  options.time = TimeOfDay{12, 0, 0, 0};
  options.echoStdout = false;
  capture::FileSettings files;
  files.wavFile = wav;
  capture::FileRecorder recorder(files);
  recorder.Attach(options.feeds);
  std::vector<FrameStatus> frames;
  ASSERT_EQ(platform::RunHeadless(options, &ProgramMain, nullptr,
                                  [&](uint64_t frame, uint64_t) {
                                    frames.push_back({frame, PlayerInfoRef->Position, PlayerInfoRef->Row,
                                                      PlayerInfoRef->Channels[6].Flags, SceneNumber});
                                  }),
            0);
  recorder.Finish();
  int rate = 0;
  const std::vector<int16_t> audio = ReadWavMono(wav, rate);
  std::remove(wav.c_str());
  ASSERT_EQ(rate, 44100);
  const double samplesPerFrame = rate * 359200.0 / 25175000.0;
  // Frame k is shown at tick k; the audio rendered by then ends at sample k · samplesPerFrame.
  ASSERT_NEAR(static_cast<double>(audio.size()), frames.back().frame * samplesPerFrame, samplesPerFrame * 2);

  // The kick's energy: a 64-sample moving average keeps the low end, 2 ms blocks.
  const size_t block = static_cast<size_t>(rate / 500);
  std::vector<double> energy(audio.size() / block);
  double sum = 0;
  std::vector<double> low(audio.size());
  for (size_t i = 0; i < audio.size(); ++i) {
    sum += audio[i];
    if (i >= 64) sum -= audio[i - 64];
    low[i] = sum / 64;
  }
  for (size_t b = 0; b < energy.size(); ++b)
    for (size_t i = 0; i < block; ++i) energy[b] += low[b * block + i] * low[b * block + i];

  int strokes = 0, matched = 0;
  for (size_t i = 1; i < frames.size(); ++i) {
    const FrameStatus& f = frames[i];
    const bool newRow = f.row != frames[i - 1].row || f.position != frames[i - 1].position;
    if (!newRow || f.beat == 0 || f.scene == 0) continue;
    ++strokes;
    // The strongest rise of energy within four frames of the frame that first shows the row.
    const double centre = (static_cast<double>(f.frame) - 1) * samplesPerFrame / block;
    const long lo = std::max(6L, static_cast<long>(centre - 4 * samplesPerFrame / block));
    const long hi = std::min(static_cast<long>(energy.size()) - 1, static_cast<long>(centre + 4 * samplesPerFrame / block));
    long best = lo;
    double bestRise = 0;
    for (long b = lo; b <= hi; ++b) {
      double before = 0;
      for (long j = b - 6; j < b; ++j) before += energy[static_cast<size_t>(j)];
      const double rise = (energy[static_cast<size_t>(b)] + 1) / (before / 6 + 1);
      if (rise > bestRise) {
        bestRise = rise;
        best = b;
      }
    }
    // The onset's frame: the one during which it leaves the speaker, shown from the next frame.
    const double onsetFrame = std::floor(best * static_cast<double>(block) / samplesPerFrame) + 1;
    if (std::fabs(onsetFrame - static_cast<double>(f.frame)) <= 1.0) ++matched;
    else
      ADD_FAILURE() << "stroke at position " << f.position << " row " << f.row << " shown at frame " << f.frame
                    << ", heard at frame " << onsetFrame;
  }
  EXPECT_GT(strokes, 100);  // 6 to 9 in each of 16 positions
  EXPECT_EQ(matched, strokes);
}

}  // namespace
}  // namespace retrace
