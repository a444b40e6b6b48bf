#include "programs/retrace-capture/video.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/host/thread_signals.hpp"
#include "platform/monitor/display.hpp"
#include "platform/monitor/scaler.hpp"

namespace retrace::capture {
namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

// Threads beside the recording one for the conversion to Y'CbCr: the encoder needs the rest.
constexpr unsigned ConversionThreads = 3;
// Pictures made ahead of the encoder.
constexpr size_t PicturesAhead = 3;

// The text cursor blinks as in the window: 267 ms on, 267 ms off.
bool CursorOnAt(uint64_t frame) { return (frame * FrameNumerator * 1000 / FrameDenominator / 267) % 2 == 0; }

}  // namespace

bool ContainerForName(const std::string& path, Container& out) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  const std::string extension = Lower(path.substr(dot + 1));
  if (extension == "mp4" || extension == "m4v") {
    out = Container::Mp4;
  } else if (extension == "mov") {
    out = Container::QuickTime;
  } else if (extension == "mkv") {
    out = Container::Matroska;
  } else {
    return false;
  }
  return true;
}

namespace {

std::vector<std::string> Common() { return {"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-y"}; }

void AddContainer(const VideoSettings& s, bool final, std::vector<std::string>& a) {
  switch (s.container) {
    case Container::Mp4:
    case Container::QuickTime:
      if (final) a.insert(a.end(), {"-movflags", "+faststart"});
      a.insert(a.end(), {"-f", s.container == Container::Mp4 ? "mp4" : "mov"});
      break;
    case Container::Matroska:
      a.insert(a.end(), {"-f", "matroska"});
      break;
  }
}

}  // namespace

std::vector<std::string> PictureArguments(const VideoSettings& s, const std::string& output) {
  std::vector<std::string> a = Common();
  // The pictures come in the pixel format the encoder codes, so that ffmpeg converts nothing:
  // for FFV1 RGB as 32-bit pixels (blue, green, red, 0 in memory), for H.264 4:2:0 Y'CbCr
  // made here (RgbToYuv420), tagged as what it is.
  a.insert(a.end(), {"-f", "rawvideo", "-pix_fmt", s.lossless ? "bgr0" : "yuv420p"});
  if (!s.lossless)
    a.insert(a.end(), {"-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv"});
  a.insert(a.end(), {"-video_size", std::to_string(s.width) + "x" + std::to_string(s.height), "-framerate",
                     std::to_string(FrameDenominator) + "/" + std::to_string(FrameNumerator), "-i", "pipe:3"});
  // A second input, a millisecond of silence that is not used, has ffmpeg read each input on a
  // thread of its own: the pictures then come through the pipe while the ones before them are
  // coded, where with one input reading and coding take turns (FFV1's pictures read 1.7 times
  // as fast this way, as fast as from a file).
  a.insert(a.end(), {"-f", "lavfi", "-t", "0.001", "-i", "anullsrc", "-map", "0:v:0", "-vf", "setsar=1"});
  if (s.lossless) {
    // Slices are coded on threads of their own.
    a.insert(a.end(), {"-c:v", "ffv1", "-level", "3", "-slices", "16", "-threads", "16", "-pix_fmt", "bgr0"});
  } else {
    // Square pixels, BT.709 limited range, 4:2:0 as every player takes it; the chroma samples
    // are the means of their 2 x 2 pixels, centred among them.
    a.insert(a.end(), {"-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-pix_fmt", "yuv420p", "-colorspace",
                       "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv",
                       "-chroma_sample_location", "center"});
  }
  AddContainer(s, false, a);
  // "file:" keeps ffmpeg from reading a protocol or an option into a name.
  a.push_back("file:" + output);
  return a;
}

std::vector<std::string> SoundArguments(const VideoSettings& s, int rate, const std::string& output) {
  std::vector<std::string> a = Common();
  a.insert(a.end(), {"-f", "s16le", "-ar", std::to_string(rate), "-ac", "2", "-i", "pipe:3", "-map", "0:a:0"});
  // AAC in MP4, which keeps the encoder's priming samples in its edit list for the joining to
  // carry over; FLAC as it is.
  if (s.lossless)
    a.insert(a.end(), {"-c:a", "flac", "-f", "flac"});
  else
    a.insert(a.end(), {"-c:a", "aac", "-b:a", "192k", "-f", "mp4"});
  a.push_back("file:" + output);
  return a;
}

std::vector<std::string> MuxArguments(const VideoSettings& s, const std::string& pictures, const std::string& sound,
                                      const std::string& output) {
  std::vector<std::string> a = Common();
  a.insert(a.end(), {"-i", "file:" + pictures, "-i", "file:" + sound, "-map", "0:v:0", "-map", "1:a:0", "-c", "copy"});
  AddContainer(s, true, a);
  a.push_back("file:" + output);
  return a;
}

// The BT.709 weights (0.2126, 0.7152, 0.0722) times 219 / 255 for Y' and, for Cb and Cr, the
// colour differences B' - Y' over 1.8556 and R' - Y' over 1.5748 times 224 / 255, all in
// 65,536ths; each set of three chroma weights sums to 0, so that greys stay at 128 exactly.
constexpr int32_t YR = 11966, YG = 40254, YB = 4064;
constexpr int32_t CbR = -6596, CbG = -22189, CbB = 28785;
constexpr int32_t CrR = 28785, CrG = -26145, CrB = -2640;

void RgbToYuv420(const uint8_t* rgb, int width, int height, int firstRow, int lastRow, uint8_t* planes) {
  const size_t w = static_cast<size_t>(width), cw = w / 2;
  uint8_t* lumaPlane = planes;
  uint8_t* cbPlane = planes + w * static_cast<size_t>(height);
  uint8_t* crPlane = cbPlane + cw * static_cast<size_t>(height / 2);
  constexpr int32_t LumaBase = (16 << 16) + (1 << 15);
  constexpr int32_t ChromaBase = (128 << 18) + (1 << 17);  // over four pixels
  for (int y = firstRow; y < lastRow; y += 2) {
    const uint8_t* top = rgb + static_cast<size_t>(y) * w * 3;
    const uint8_t* bottom = top + w * 3;
    uint8_t* lumaTop = lumaPlane + static_cast<size_t>(y) * w;
    uint8_t* lumaBottom = lumaTop + w;
    uint8_t* cb = cbPlane + static_cast<size_t>(y / 2) * cw;
    uint8_t* cr = crPlane + static_cast<size_t>(y / 2) * cw;
    for (size_t x = 0; x < cw; ++x) {
      const uint8_t* a = top + 6 * x;
      const uint8_t* b = bottom + 6 * x;
      lumaTop[2 * x] = static_cast<uint8_t>((YR * a[0] + YG * a[1] + YB * a[2] + LumaBase) >> 16);
      lumaTop[2 * x + 1] = static_cast<uint8_t>((YR * a[3] + YG * a[4] + YB * a[5] + LumaBase) >> 16);
      lumaBottom[2 * x] = static_cast<uint8_t>((YR * b[0] + YG * b[1] + YB * b[2] + LumaBase) >> 16);
      lumaBottom[2 * x + 1] = static_cast<uint8_t>((YR * b[3] + YG * b[4] + YB * b[5] + LumaBase) >> 16);
      const int32_t r = a[0] + a[3] + b[0] + b[3], g = a[1] + a[4] + b[1] + b[4], bl = a[2] + a[5] + b[2] + b[5];
      // Always positive before the shift: the weights keep each result within 16..240.
      cb[x] = static_cast<uint8_t>((CbR * r + CbG * g + CbB * bl + ChromaBase) >> 18);
      cr[x] = static_cast<uint8_t>((CrR * r + CrG * g + CrB * bl + ChromaBase) >> 18);
    }
  }
}

BandWorkers::BandWorkers(unsigned threads) {
  // Started with every signal held, which they keep: the signals the capture handles are the
  // main thread's alone.
  const platform::AllSignalsHeld held;
  try {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
  } catch (const std::exception&) {
    // Fewer threads: the caller does the bands the threads do not.
  }
}

BandWorkers::~BandWorkers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  start_.notify_all();
  for (std::thread& t : threads_) t.join();
}

bool BandWorkers::Take(int& band) {
  if (!job_ || next_ >= bands_) return false;
  band = next_++;
  return true;
}

void BandWorkers::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  uint64_t seen = 0;
  for (;;) {
    start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    seen = generation_;
    for (int band; Take(band);) {
      const std::function<void(int)>& job = *job_;
      lock.unlock();
      job(band);
      lock.lock();
      if (++finished_ == bands_) done_.notify_one();
    }
  }
}

void BandWorkers::Run(int bands, const std::function<void(int)>& job) {
  std::unique_lock<std::mutex> lock(mutex_);
  job_ = &job;
  bands_ = bands;
  next_ = 0;
  finished_ = 0;
  ++generation_;
  lock.unlock();
  start_.notify_all();
  lock.lock();
  for (int band; Take(band);) {
    lock.unlock();
    job(band);
    lock.lock();
    ++finished_;
  }
  done_.wait(lock, [&] { return finished_ == bands_; });
  job_ = nullptr;
}

uint64_t FramesIn(double seconds) {
  return static_cast<uint64_t>(std::llround(seconds * static_cast<double>(FrameDenominator) / FrameNumerator));
}

uint64_t AudioFramesAfter(uint64_t frames, int rate) {
  return frames * FrameNumerator * static_cast<uint64_t>(rate) / FrameDenominator;
}

VideoRecorder::VideoRecorder(VideoSettings settings) : settings_(std::move(settings)) {
  const size_t pixels = static_cast<size_t>(settings_.width) * static_cast<size_t>(settings_.height);
  if (settings_.lossless)
    xrgb_.resize(pixels);
  else
    rgb_.resize(pixels * 3);
  output_.Open(settings_.path);
  scratchFolder_ = output_.Direct() ? ScratchFolder() : output_.Folder();
  stem_ = NameInFolder(settings_.path);
  // Made before the run, so that a folder they cannot be made in ends it before it starts.
  // The encoders write them by name.
  close(pictures_.Create(scratchFolder_, stem_ + ".pictures"));
  close(sound_.Create(scratchFolder_, stem_ + ".sound"));
}

void VideoRecorder::Start(int rate) {
  rate_ = rate;
  if (!settings_.lossless) {
    yuv_.resize(static_cast<size_t>(settings_.width) * static_cast<size_t>(settings_.height) * 3 / 2);
    if (!bands_) bands_ = std::make_unique<BandWorkers>(ConversionThreads);
  }
  encoder_.Start(settings_.encoder, PictureArguments(settings_, pictures_.Path()));
  // The sound is encoded as it comes, by an encoder of its own beside the pictures' (at the
  // end only the two encoded streams are joined, which is quick).
  soundEncoder_.Start(settings_.encoder, SoundArguments(settings_, rate, sound_.Path()));
  const size_t bytes = settings_.lossless ? xrgb_.size() * 4 : yuv_.size();
  slots_.assign(PicturesAhead, std::vector<uint8_t>(bytes));
  free_.clear();
  toWrite_.clear();
  for (std::vector<uint8_t>& slot : slots_) free_.push_back(&slot);
  writeFailed_ = writerStop_ = writing_ = false;
  // Started with every signal held, which it keeps: they are the main thread's to handle.
  const platform::AllSignalsHeld held;
  writer_ = std::thread([this] { WritePictures(); });
}

void VideoRecorder::WritePictures() {
  std::unique_lock<std::mutex> lock(writeMutex_);
  for (;;) {
    queued_.wait(lock, [this] { return writerStop_ || !toWrite_.empty(); });
    if (toWrite_.empty()) return;
    std::vector<uint8_t>* slot = toWrite_.front();
    toWrite_.pop_front();
    writing_ = true;
    const bool skip = writeFailed_;
    lock.unlock();
    const bool ok = skip || encoder_.WriteAll(slot->data(), slot->size());
    lock.lock();
    writing_ = false;
    if (!ok) writeFailed_ = true;
    free_.push_back(slot);
    written_.notify_all();
  }
}

void VideoRecorder::QueuePicture(const uint8_t* data, size_t size) {
  std::unique_lock<std::mutex> lock(writeMutex_);
  written_.wait(lock, [this] { return writeFailed_ || !free_.empty(); });
  if (writeFailed_) {
    lock.unlock();
    EncoderRefused(encoder_, "pictures");
  }
  std::vector<uint8_t>* slot = free_.front();
  free_.pop_front();
  lock.unlock();
  std::memcpy(slot->data(), data, size);  // the slot is the caller's until it is queued
  lock.lock();
  toWrite_.push_back(slot);
  queued_.notify_one();
}

bool VideoRecorder::StopWriter(bool drain) {
  if (!writer_.joinable()) return true;
  std::unique_lock<std::mutex> lock(writeMutex_);
  if (drain) written_.wait(lock, [this] { return writeFailed_ || (toWrite_.empty() && !writing_); });
  if (!drain) toWrite_.clear();
  writerStop_ = true;
  queued_.notify_one();
  lock.unlock();
  writer_.join();
  return !writeFailed_;
}

void VideoRecorder::EncoderRefused(EncoderProcess& encoder, const char* what) {
  StopWriter(false);
  std::string error;
  encoder.Finish(error);
  throw std::runtime_error(std::string("ffmpeg stopped taking ") + what + (error.empty() ? std::string() : ": " + error));
}

void VideoRecorder::WriteSound(const void* data, size_t frames) {
  // Little-endian 16-bit, as the hosts we build for keep it in memory.
  if (!soundEncoder_.WriteAll(data, frames * 4)) EncoderRefused(soundEncoder_, "the sound");
  audioWritten_ += frames;
}

void VideoRecorder::KeyWait(const platform::ScreenState& screen) {
  waiting_ = screen;
  waitingScreen_ = true;
}

void VideoRecorder::Tick(const platform::TickFeed& feed) {
  if (!encoder_.Running()) Start(feed.rate > 0 ? feed.rate : 44100);
  if (feed.rate > 0 && feed.rate != rate_) throw std::runtime_error("the mixing rate changed during the run");
  if (waitingScreen_) {
    waitingScreen_ = false;
    Hold(waiting_);
  }
  Picture(feed.display, false);
  WriteFrame(feed.stereo, feed.rate > 0 ? feed.frames : 0);
}

void VideoRecorder::End(const platform::ScreenState& screen) {
  if (!encoder_.Running()) Start(44100);  // nothing played: the sound track is silence
  if (waitingScreen_) {
    waitingScreen_ = false;
    Hold(waiting_);
  }
  Hold(screen);
}

void VideoRecorder::Hold(const platform::ScreenState& screen) {
  const uint64_t count = FramesIn(settings_.holdSeconds);
  bool shown = false, cursorOn = false;
  for (uint64_t i = 0; i < count; ++i) {
    const bool on = CursorOnAt(i);
    if (!shown || on != cursorOn) Picture(screen, on);
    shown = true;
    cursorOn = on;
    WriteFrame(nullptr, 0);
  }
}

void VideoRecorder::Picture(const platform::ScreenState& screen, bool cursorOn) {
  int w = 0, h = 0;
  platform::RenderScreen(screen, cursorOn, pixels_, w, h);
  const platform::PictureLayout layout = platform::LayoutPicture(settings_.width, settings_.height, h);
  if (settings_.lossless) {
    platform::ScalePictureXrgb(pixels_.data(), w, h, layout, xrgb_.data(), settings_.width, settings_.height,
                               static_cast<size_t>(settings_.width) * 4);
    return;
  }
  platform::ScalePicture(pixels_.data(), w, h, layout, rgb_.data(), settings_.width, settings_.height);
  // Bands of an even number of rows.
  const int rowPairs = settings_.height / 2;
  const int bands = std::min(rowPairs, static_cast<int>(ConversionThreads) + 1);
  bands_->Run(bands, [&](int band) {
    RgbToYuv420(rgb_.data(), settings_.width, settings_.height, 2 * (rowPairs * band / bands),
                2 * (rowPairs * (band + 1) / bands), yuv_.data());
  });
}

// One video frame: its sound first (the run's own, or silence up to the frame's end on the
// display clock), then the picture last drawn.
void VideoRecorder::WriteFrame(const int16_t* stereo, size_t audioFrames) {
  ++frames_;
  if (stereo && audioFrames > 0) {
    WriteSound(stereo, audioFrames);
  } else {
    const uint64_t due = AudioFramesAfter(frames_, rate_);
    if (due > audioWritten_) {
      const size_t n = static_cast<size_t>(due - audioWritten_);
      if (silence_.size() < n * 2) silence_.assign(n * 2, 0);
      WriteSound(silence_.data(), n);
    }
  }
  if (settings_.lossless)
    QueuePicture(reinterpret_cast<const uint8_t*>(xrgb_.data()), xrgb_.size() * 4);
  else
    QueuePicture(yuv_.data(), yuv_.size());
}

void VideoRecorder::Finish() {
  if (!encoder_.Running()) Start(44100);
  if (!StopWriter(true)) EncoderRefused(encoder_, "pictures");
  std::string error, soundError;
  const bool pictures = encoder_.Finish(error);
  const bool sound = soundEncoder_.Finish(soundError);
  if (!pictures || !sound) {
    RemoveParts();
    throw std::runtime_error("ffmpeg could not make " + settings_.path + ": " + (pictures ? soundError : error));
  }
  // Joined into the output's temporary file, or for a device or a FIFO into one more scratch
  // file that is then copied to it (the containers need a file they can go back in).
  std::string joined = output_.TemporaryPath();
  if (output_.Direct()) {
    close(joined_.Create(scratchFolder_, stem_));
    joined = joined_.Path();
  }
  encoder_.Start(settings_.encoder, MuxArguments(settings_, pictures_.Path(), sound_.Path(), joined));
  if (!encoder_.Finish(error)) {
    RemoveParts();
    throw std::runtime_error("ffmpeg could not make " + settings_.path + ": " + error);
  }
  pictures_.Remove();
  sound_.Remove();
  if (output_.Direct()) output_.Append(joined_.Path());
  joined_.Remove();
  output_.Commit();
}

void VideoRecorder::Abandon() {
  // A write the encoder does not take fails once it is gone.
  if (writer_.joinable() && encoder_.Running()) encoder_.Terminate();
  StopWriter(false);
  encoder_.Kill();
  soundEncoder_.Kill();
  RemoveParts();
}

void VideoRecorder::RemoveParts() {
  pictures_.Remove();
  sound_.Remove();
  joined_.Remove();
  output_.Abandon();
}

}  // namespace retrace::capture
