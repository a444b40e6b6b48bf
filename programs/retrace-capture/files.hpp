// The capture's files: raw frames, PNG images, text screens, the WAV and the song, written from the
// headless back end's feeds through output_file.hpp: a regular file appears under its name
// only when complete; a device or a FIFO is written directly.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/headless/headless.hpp"
#include "programs/retrace-capture/output_file.hpp"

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
  std::string s3mFile;             // the song as its player was given it
  std::vector<FrameRange> select;  // frames written; empty: all
  int pngWidth = 0;                // nonzero: PNG images of this size, fitted
  int pngHeight = 0;               // as the window fits the screen
};

// An RGB image as a PNG file; throws std::runtime_error when it cannot be written.
void WritePng(const std::string& path, const uint8_t* rgb, int width, int height);
// An image of palette indices as an 8-bit palette PNG with the 256 RGB entries of `palette`.
void WriteIndexedPng(const std::string& path, const uint8_t* indices, const uint8_t palette[768], int width,
                     int height);

// 16-bit stereo PCM. The header, which holds the length, is completed at Close: written over
// the start of a file; ahead of the samples, kept aside until then, on a device or a FIFO.
// Opened before the run; the rate comes when the sound starts, and without it Close drops
// the file.
class WavWriter {
 public:
  ~WavWriter() { Abandon(); }
  void Open(const std::string& path);
  void SetRate(int rate) { rate_ = rate; }
  bool Rated() const { return rate_ != 0; }
  bool IsOpen() const { return out_.IsOpen(); }
  void Write(const int16_t* stereo, size_t frames);
  void Close();
  void Abandon() noexcept;

 private:
  OutputFile out_;
  FILE* spool_ = nullptr;  // the samples for a direct output, in an unnamed file
  int rate_ = 0;
  uint64_t frames_ = 0;
};

// PNG images made on every core and written in the order the frames came, each one as it
// would be made alone. The encoding happens on worker threads; the files are written on the
// thread that submits, so a failed write ends the run there, as any other output's does.
class PngEncoders {
 public:
  // `width` × `height` > 0: RGB images fitted to that size; else indexed 320 × 200 frames.
  PngEncoders(std::string folder, int width, int height)
      : folder_(std::move(folder)), width_(width), height_(height), prepared_(folder_) {}
  ~PngEncoders() { Stop(); }
  PngEncoders(const PngEncoders&) = delete;
  PngEncoders& operator=(const PngEncoders&) = delete;

  // Queues frame `number`; writes the images already made that are next in order, and waits
  // for the oldest when enough are in flight.
  void Submit(uint64_t number, const platform::ScreenState& state);
  // Writes every image still to come.
  void Finish();
  // Stops the workers and drops what they have not written.
  void Stop() noexcept;

 private:
  struct Job {
    uint64_t number = 0;
    platform::ScreenState state;
    std::vector<uint8_t> bytes;  // the encoded image
    std::exception_ptr error;    // or why there is none (rethrown as it was thrown)
    int file = -1;               // the image written ahead as an unnamed file, or -1
    bool done = false;
  };
  void Work();
  void Encode(Job& job) const;
  void WriteOldest(std::unique_lock<std::mutex>& lock);

  std::string folder_;
  int width_, height_;
  PreparedFolder prepared_;  // where the workers write the images, named in order by the writer
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable work_, finished_;
  std::deque<Job*> queue_;                   // waiting for a worker
  std::deque<std::unique_ptr<Job>> order_;   // every job in flight, oldest first
  std::vector<std::unique_ptr<Job>> spare_;  // done with, for reuse
  size_t limit_ = 1;
  size_t idle_ = 0;       // workers waiting for a job
  bool waiting_ = false;  // the submitting thread waits for the oldest job
  bool stopping_ = false;
};

// Connects to the feeds what the settings ask for. The feeds throw std::runtime_error when
// a file cannot be written, which ends the run.
class FileRecorder {
 public:
  explicit FileRecorder(FileSettings settings) : settings_(std::move(settings)) {}
  // Before the run. The WAV and the song's file are opened here, so that one that cannot be
  // made ends the run before it starts.
  void Attach(platform::HeadlessFeeds& feeds);
  // After the run: the WAV and the song completed. A run that fails leaves neither (the
  // destructor drops what is not complete). A run that ends before its sound or its song
  // starts (the sound kit failed) writes no WAV or no song.
  void Finish();
  void Abandon() {
    if (pngs_) pngs_->Stop();
    wav_.Abandon();
    song_.Abandon();
  }

 private:
  void Open();
  bool Selected(uint64_t frame) const;
  void Frame(uint64_t frame, const platform::ScreenState& state);

  FileSettings settings_;
  std::unique_ptr<PngEncoders> pngs_;
  WavWriter wav_;
  OutputFile song_;
  bool songGiven_ = false;
};

}  // namespace retrace::capture
