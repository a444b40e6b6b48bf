// The video recording of a run: one picture per tick of the display clock, fitted to the
// output as the window fits the screen, the run's sound beside it sample for sample, and
// the text screens the run waits on and ends with held for a while, in silence.
//
// The pictures and the sound are encoded while the run goes on, each by an encoder of its own;
// at the end one more pass joins the two encoded streams as they are. Both start at the first
// frame and the sound has exactly the samples due for the frames, so they agree to the sample
// without an encoder having to read two live streams at once (ffmpeg holds one up while it
// waits for the other). The two streams are scratch files beside the output (in the temporary
// folder when the output is a device or a FIFO); the joined file is the output's temporary
// file, or, for a device or a FIFO, one more scratch file copied to it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/headless/headless.hpp"
#include "platform/monitor/display_clock.hpp"
#include "programs/retrace-capture/encoder_process.hpp"
#include "programs/retrace-capture/output_file.hpp"

namespace retrace::capture {

// The display clock: one frame lasts FrameNumerator / FrameDenominator seconds.
constexpr uint64_t FrameNumerator = platform::DotsPerFrame;
constexpr uint64_t FrameDenominator = platform::DotClockHz;

enum class Container { Mp4, QuickTime, Matroska };

// The container named by the file's extension (.mp4, .m4v, .mov, .mkv); false for others.
bool ContainerForName(const std::string& path, Container& out);

struct VideoSettings {
  std::string path;  // the finished file (written as output_file.hpp says)
  std::string encoder;  // ffmpeg's full path
  Container container = Container::Mp4;
  int width = 1440;
  int height = 1080;
  bool lossless = false;  // FFV1 and FLAC instead of H.264 and AAC
  double holdSeconds = 3.0;
};

// The encoder's arguments: the pictures from its descriptor 3 encoded into `output`; the
// sound (raw 16-bit stereo at `rate`) from its descriptor 3 encoded into `output`; the two
// encoded files joined as they are.
std::vector<std::string> PictureArguments(const VideoSettings& settings, const std::string& output);
std::vector<std::string> SoundArguments(const VideoSettings& settings, int rate, const std::string& output);
std::vector<std::string> MuxArguments(const VideoSettings& settings, const std::string& pictures,
                                      const std::string& sound, const std::string& output);

// RGB rows (3 bytes a pixel, `width` × `height`, both even) as planar 4:2:0 Y'CbCr with the
// BT.709 matrix in limited range: Y' 16..235, Cb and Cr 16..240 about 128, each chroma sample
// from the mean of its 2 × 2 pixels; rounded half up. Rows `firstRow`..`lastRow` (even, the
// last one exclusive) only, so that bands can be done apart. `planes` holds the whole
// picture: Y' (width × height), then Cb and Cr (width / 2 × height / 2 each).
void RgbToYuv420(const uint8_t* rgb, int width, int height, int firstRow, int lastRow, uint8_t* planes);

// Display frames in `seconds` (rounded), and audio frames due after `frames` video frames.
uint64_t FramesIn(double seconds);
uint64_t AudioFramesAfter(uint64_t frames, int rate);

// Threads that do one job in bands: Run(bands, job) calls job(0) .. job(bands - 1), spread over
// the threads and the caller, and returns when all are done.
class BandWorkers {
 public:
  explicit BandWorkers(unsigned threads);
  ~BandWorkers();
  BandWorkers(const BandWorkers&) = delete;
  BandWorkers& operator=(const BandWorkers&) = delete;
  void Run(int bands, const std::function<void(int)>& job);

 private:
  void Work();
  bool Take(int& band);  // with the lock held

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable start_, done_;
  const std::function<void(int)>* job_ = nullptr;
  int bands_ = 0, next_ = 0, finished_ = 0;
  uint64_t generation_ = 0;
  bool stopping_ = false;
};

class VideoRecorder {
 public:
  // Opens the output; throws std::runtime_error when it cannot be written.
  explicit VideoRecorder(VideoSettings settings);
  ~VideoRecorder() { Abandon(); }
  VideoRecorder(const VideoRecorder&) = delete;
  VideoRecorder& operator=(const VideoRecorder&) = delete;

  // Feeds from the headless back end.
  void KeyWait(const platform::ScreenState& screen);
  void Tick(const platform::TickFeed& feed);
  void End(const platform::ScreenState& screen);

  // Ends the recording and gives the file its name; throws std::runtime_error on failure.
  void Finish();
  // Stops the encoder and removes what it wrote.
  void Abandon();

  uint64_t Frames() const { return frames_; }

 private:
  void Start(int rate);
  void Hold(const platform::ScreenState& screen);
  void Picture(const platform::ScreenState& screen, bool cursorOn);
  void WriteFrame(const int16_t* stereo, size_t audioFrames);
  void WriteSound(const void* data, size_t frames);
  void RemoveParts();
  // The pictures reach the encoder through a thread of their own, a few frames behind, so that
  // the next picture is made while the encoder reads the last.
  void QueuePicture(const uint8_t* data, size_t size);
  void WritePictures();
  // Waits for the queued pictures to be written (`drain`) or not, and ends the thread; true
  // when every picture was taken.
  bool StopWriter(bool drain);
  // `encoder` stopped reading `what` (the pictures, the sound): it is ended and that thrown.
  [[noreturn]] void EncoderRefused(EncoderProcess& encoder, const char* what);

  VideoSettings settings_;
  OutputFile output_;
  std::string scratchFolder_, stem_;
  ScratchFile pictures_, sound_, joined_;
  EncoderProcess encoder_;       // the pictures', then the joining pass
  EncoderProcess soundEncoder_;  // the sound's
  int rate_ = 0;
  uint64_t frames_ = 0;
  uint64_t audioWritten_ = 0;
  bool waitingScreen_ = false;  // a key-wait screen is still to be held
  platform::ScreenState waiting_;
  std::vector<uint32_t> pixels_;
  std::vector<uint32_t> xrgb_;  // lossless: the picture as the encoder takes it
  std::vector<uint8_t> rgb_;
  std::vector<uint8_t> yuv_;  // for H.264: the picture as the encoder takes it
  std::unique_ptr<BandWorkers> bands_;
  std::thread writer_;
  std::mutex writeMutex_;
  std::condition_variable queued_, written_;
  std::vector<std::vector<uint8_t>> slots_;
  std::deque<std::vector<uint8_t>*> toWrite_, free_;
  bool writing_ = false;       // the thread has a picture in hand
  bool writeFailed_ = false;   // the encoder stopped taking pictures
  bool writerStop_ = false;
  std::vector<int16_t> silence_;
};

}  // namespace retrace::capture
