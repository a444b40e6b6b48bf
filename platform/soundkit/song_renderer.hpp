// Renders an S3M image with libopenmpt, tick by tick, and keeps a timeline of row starts in
// output frames so that the row being heard at any recent frame can be looked up.
//
// Threads: Open runs while nothing else uses the object. Afterwards one thread (the audio
// thread) calls Render while others call RowAt and FramesRendered; those take a mutex that
// Render holds only to append a row start, and Render allocates nothing.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace openmpt {
class module;
}

namespace retrace::kit {

struct RowPosition {
  bool known = false;     // false: the frame is before the first row start still kept
  std::uint16_t position = 0;  // order-list index
  std::uint16_t row = 0;
  std::uint16_t pattern = 0;
  std::uint64_t startFrame = 0;  // output frame at which this row began
};

// libopenmpt's first module costs it some 25 ms of setting itself up, later ones about 1 ms.
// This does that work on a thread of its own with a tiny module while the setup screen waits
// for a key, so that the song starts that much sooner; nothing of it is kept or heard.
// Start and Finish on one thread; Finish waits for it to end.
class RendererWarmUp {
 public:
  RendererWarmUp();
  ~RendererWarmUp();  // finishes it
  RendererWarmUp(const RendererWarmUp&) = delete;
  RendererWarmUp& operator=(const RendererWarmUp&) = delete;
  void Start();
  void Finish();

 private:
  struct Thread;
  std::unique_ptr<Thread> thread_;
};

class SongRenderer {
 public:
  // Row starts kept. The oldest are dropped first; at 44,100 Hz, speed 6 and tempo 125 this
  // covers about 8 minutes, and even at speed 1, tempo 255 and 8,000 Hz about 40 seconds.
  static constexpr std::size_t kTimelineCapacity = 4096;

  SongRenderer();
  ~SongRenderer();
  SongRenderer(const SongRenderer&) = delete;
  SongRenderer& operator=(const SongRenderer&) = delete;

  // Loads the image (which may be freed afterwards) for playback at rate Hz from position 0,
  // looping forever, without dither. interpolation: 1 none, 2 linear, 4 cubic, 8 windowed sinc.
  // On failure returns false with a message in error, and the renderer stays closed.
  bool Open(const std::vector<std::uint8_t>& s3m, int rate, int interpolation, std::string& error);
  bool IsOpen() const { return module_ != nullptr; }

  // Writes frames of interleaved 16-bit stereo. A closed renderer, or a song that stops giving
  // sound, writes silence; the frame count advances either way.
  void Render(std::int16_t* interleavedStereo, std::size_t frames);

  // The row being heard at an output frame: the last row start at or before it. Frames not yet
  // rendered give the newest row.
  RowPosition RowAt(std::uint64_t frame) const;

  std::uint64_t FramesRendered() const { return framesRendered_.load(std::memory_order_acquire); }

 private:
  struct RowStart {
    std::uint64_t frame;
    std::uint16_t position, row, pattern;
  };

  void StartTick(std::int16_t* out);
  void Record(const RowStart& start);

  std::unique_ptr<openmpt::module> module_;
  int rate_ = 0;
  std::size_t tickLeft_ = 0;       // frames of the current tick still to render
  std::uint64_t tickFrame_ = 0;    // output frame of the tick being started
  bool ended_ = false;
  bool haveRow_ = false;
  std::uint16_t lastPosition_ = 0, lastRow_ = 0;

  mutable std::mutex mutex_;
  std::vector<RowStart> ring_;  // capacity kTimelineCapacity, allocated in Open
  std::size_t ringHead_ = 0;    // index of the oldest entry
  std::size_t ringSize_ = 0;
  std::atomic<std::uint64_t> framesRendered_{0};
};

}  // namespace retrace::kit
