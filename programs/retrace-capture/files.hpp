// The capture's files: raw frames, PNG images, text screens and the WAV, written from the
// headless back end's feeds. Every file appears under its name only when complete.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/headless/headless.hpp"

namespace retrace::capture {

struct FrameRange {
  uint64_t first;
  uint64_t last;
};

struct FileSettings {
  std::string rawDir;              // frame-buffer and DAC bytes per presented frame
  std::string pngDir;              // the same frames as PNG images
  std::string textDir;             // every text screen shown, as UTF-8
  std::string wavFile;             // the run's audio
  std::vector<FrameRange> select;  // frames written; empty: all
  int pngWidth = 0;                // nonzero: PNG images of this size, fitted
  int pngHeight = 0;               // as the window fits the screen
};

bool WritePng(const std::string& path, const uint8_t* rgb, int width, int height, std::string& error);

// 16-bit stereo PCM; the header is completed at Close.
class WavWriter {
 public:
  ~WavWriter() { Abandon(); }
  void Open(const std::string& path, int rate);
  bool IsOpen() const { return file_ != nullptr; }
  void Write(const int16_t* stereo, size_t frames);
  void Close();
  void Abandon();

 private:
  FILE* file_ = nullptr;
  std::string path_, temporary_;
  int rate_ = 44100;
  uint64_t frames_ = 0;
};

// Connects to the feeds what the settings ask for. The feeds throw std::runtime_error when
// a file cannot be written, which ends the run.
class FileRecorder {
 public:
  explicit FileRecorder(FileSettings settings) : settings_(std::move(settings)) {}
  void Attach(platform::HeadlessFeeds& feeds);
  // After the run: the WAV completed, or removed when the run failed.
  void Finish() { wav_.Close(); }
  void Abandon() { wav_.Abandon(); }

 private:
  bool Selected(uint64_t frame) const;
  void Frame(uint64_t frame, const platform::ScreenState& state);

  FileSettings settings_;
  WavWriter wav_;
};

}  // namespace retrace::capture
