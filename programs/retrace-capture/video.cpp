#include "programs/retrace-capture/video.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/monitor/display.hpp"
#include "platform/monitor/scaler.hpp"

namespace retrace::capture {
namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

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
  // Packed RGB at the display's exact frame rate.
  a.insert(a.end(), {"-f", "rawvideo", "-pix_fmt", "rgb24", "-video_size",
                     std::to_string(s.width) + "x" + std::to_string(s.height), "-framerate",
                     std::to_string(FrameDenominator) + "/" + std::to_string(FrameNumerator), "-i", "pipe:3",
                     "-map", "0:v:0"});
  if (s.lossless) {
    a.insert(a.end(), {"-vf", "setsar=1", "-c:v", "ffv1", "-level", "3", "-pix_fmt", "bgr0"});
  } else {
    // Square pixels, BT.709 limited range, 4:2:0 as every player takes it.
    a.insert(a.end(), {"-vf", "setsar=1,scale=out_color_matrix=bt709:out_range=tv:flags=accurate_rnd,format=yuv420p",
                       "-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-colorspace", "bt709",
                       "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv"});
  }
  AddContainer(s, false, a);
  // "file:" keeps ffmpeg from reading a protocol or an option into a name.
  a.push_back("file:" + output);
  return a;
}

std::vector<std::string> MuxArguments(const VideoSettings& s, int rate, const std::string& pictures,
                                      const std::string& sound, const std::string& output) {
  std::vector<std::string> a = Common();
  a.insert(a.end(), {"-i", "file:" + pictures, "-f", "s16le", "-ar", std::to_string(rate), "-ac", "2", "-i",
                     "file:" + sound, "-map", "0:v:0", "-map", "1:a:0", "-c:v", "copy"});
  if (s.lossless)
    a.insert(a.end(), {"-c:a", "flac"});
  else
    a.insert(a.end(), {"-c:a", "aac", "-b:a", "192k"});
  AddContainer(s, true, a);
  a.push_back("file:" + output);
  return a;
}

uint64_t FramesIn(double seconds) {
  return static_cast<uint64_t>(std::llround(seconds * static_cast<double>(FrameDenominator) / FrameNumerator));
}

uint64_t AudioFramesAfter(uint64_t frames, int rate) {
  return frames * FrameNumerator * static_cast<uint64_t>(rate) / FrameDenominator;
}

VideoRecorder::VideoRecorder(VideoSettings settings) : settings_(std::move(settings)) {
  rgb_.resize(static_cast<size_t>(settings_.width) * static_cast<size_t>(settings_.height) * 3);
  output_.Open(settings_.path);
  scratchFolder_ = output_.Direct() ? ScratchFolder() : output_.Folder();
  stem_ = NameInFolder(settings_.path);
  // Made before the run, so that a folder they cannot be made in ends it before it starts.
  close(pictures_.Create(scratchFolder_, stem_ + ".pictures"));  // the encoder writes it by name
  const int sound = sound_.Create(scratchFolder_, stem_ + ".sound");
  soundFile_ = fdopen(sound, "wb");
  if (!soundFile_) {
    close(sound);
    throw std::runtime_error("cannot write " + sound_.Path() + ": " + std::strerror(errno));
  }
}

void VideoRecorder::Start(int rate) {
  rate_ = rate;
  encoder_.Start(settings_.encoder, PictureArguments(settings_, pictures_.Path()));
}

void VideoRecorder::WriteSound(const void* data, size_t frames) {
  // Little-endian 16-bit, as the hosts we build for keep it in memory.
  if (std::fwrite(data, 4, frames, soundFile_) != frames)
    throw std::runtime_error("cannot write " + sound_.Path() + ": " + std::strerror(errno));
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
  platform::ScalePicture(pixels_.data(), w, h, platform::LayoutPicture(settings_.width, settings_.height, h),
                         rgb_.data(), settings_.width, settings_.height);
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
  encoder_.WritePicture(rgb_.data(), rgb_.size());
}

void VideoRecorder::Finish() {
  if (!encoder_.Running()) Start(44100);
  std::string error;
  const bool pictures = encoder_.Finish(error);
  const bool sound = std::fclose(soundFile_) == 0;
  const int soundError = errno;
  soundFile_ = nullptr;
  if (!pictures) {
    RemoveParts();
    throw std::runtime_error("ffmpeg could not make " + settings_.path + ": " + error);
  }
  if (!sound) {
    RemoveParts();
    throw std::runtime_error("cannot write " + sound_.Path() + ": " + std::strerror(soundError));
  }
  // Joined into the output's temporary file, or for a device or a FIFO into one more scratch
  // file that is then copied to it (the containers need a file they can go back in).
  std::string joined = output_.TemporaryPath();
  if (output_.Direct()) {
    close(joined_.Create(scratchFolder_, stem_));
    joined = joined_.Path();
  }
  encoder_.Start(settings_.encoder, MuxArguments(settings_, rate_, pictures_.Path(), sound_.Path(), joined));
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
  encoder_.Kill();
  if (soundFile_) std::fclose(soundFile_);
  soundFile_ = nullptr;
  RemoveParts();
}

void VideoRecorder::RemoveParts() {
  pictures_.Remove();
  sound_.Remove();
  joined_.Remove();
  output_.Abandon();
}

}  // namespace retrace::capture
