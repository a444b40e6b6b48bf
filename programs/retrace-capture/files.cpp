// The capture's files: numbered raw frames, PNG images and text screens, the WAV and the song.
#include "programs/retrace-capture/files.hpp"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/host/thread_signals.hpp"
#include "platform/monitor/display.hpp"
#include "platform/monitor/scaler.hpp"

namespace retrace::capture {
namespace {

std::string NumberedName(uint64_t n, const char* extension) {
  char name[32];
  std::snprintf(name, sizeof name, "%06llu.%s", static_cast<unsigned long long>(n), extension);
  return name;
}

std::string Numbered(const std::string& dir, uint64_t n, const char* extension) {
  return dir + "/" + NumberedName(n, extension);
}

}  // namespace

void WavWriter::Open(const std::string& path) {
  frames_ = 0;
  rate_ = 0;
  out_.Open(path);
  if (out_.Direct()) {
    // Unnamed, in the scratch folder: nothing to remove on any way out.
    spool_ = UnnamedScratchFile();
    if (!spool_)
      throw std::runtime_error("cannot write " + path + ": no room for the samples in " + ScratchFolder() + ": " +
                               std::strerror(errno));
    return;
  }
  const uint8_t header[44] = {};
  out_.Write(header, sizeof header);
}

void WavWriter::Write(const int16_t* stereo, size_t frames) {
  if (!out_.IsOpen()) return;
  // Little-endian on the hosts we build for.
  if (spool_) {
    if (std::fwrite(stereo, 4, frames, spool_) != frames)
      throw std::runtime_error("cannot write " + out_.Name() + ": no room for the samples: " + std::strerror(errno));
  } else {
    out_.Write(stereo, frames * 4);
  }
  frames_ += frames;
}

void WavWriter::Close() {
  if (!out_.IsOpen()) return;
  if (rate_ == 0) {
    // The sound never started (the kit failed first): no WAV.
    Abandon();
    return;
  }
  const uint32_t data = static_cast<uint32_t>(frames_ * 4);
  uint8_t h[44];
  auto put32 = [&](int at, uint32_t v) {
    for (int i = 0; i < 4; ++i) h[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  auto put16 = [&](int at, uint16_t v) {
    h[at] = static_cast<uint8_t>(v);
    h[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  std::memcpy(h, "RIFF", 4);
  put32(4, 36 + data);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put32(16, 16);
  put16(20, 1);
  put16(22, 2);
  put32(24, static_cast<uint32_t>(rate_));
  put32(28, static_cast<uint32_t>(rate_) * 4);
  put16(32, 4);
  put16(34, 16);
  std::memcpy(h + 36, "data", 4);
  put32(40, data);
  if (!spool_) {
    out_.WriteAt(0, h, sizeof h);
    out_.Commit();
    return;
  }
  out_.Write(h, sizeof h);
  std::rewind(spool_);
  std::vector<uint8_t> chunk(1 << 16);
  for (size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), spool_)) > 0;) out_.Write(chunk.data(), n);
  const bool read = !std::ferror(spool_);
  std::fclose(spool_);
  spool_ = nullptr;
  if (!read) throw std::runtime_error("cannot write " + out_.Name() + ": the samples kept aside cannot be read");
  out_.Commit();
}

void WavWriter::Abandon() noexcept {
  if (spool_) std::fclose(spool_);
  spool_ = nullptr;
  out_.Abandon();
}

namespace {

void AppendPng(png_structp png, png_bytep data, png_size_t size) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + size);
}

void NoFlush(png_structp) {}

// Made in memory. `palette` (256 RGB entries) makes it an 8-bit palette image of indices;
// without it the rows are RGB. Empty when the encoder failed.
std::vector<uint8_t> EncodePng(const uint8_t* rows, const uint8_t* palette, int width, int height) {
  std::vector<uint8_t> bytes;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  volatile bool ok = png && info;  // survives the longjmp of a libpng error
  if (ok && setjmp(png_jmpbuf(png))) ok = false;
  if (ok) {
    png_set_write_fn(png, &bytes, AppendPng, NoFlush);
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 palette ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_color entries[256];
    if (palette) {
      for (int i = 0; i < 256; ++i) entries[i] = png_color{palette[3 * i], palette[3 * i + 1], palette[3 * i + 2]};
      png_set_PLTE(png, info, entries, 256);
    }
    png_write_info(png, info);
    const size_t stride = static_cast<size_t>(width) * (palette ? 1 : 3);
    for (int y = 0; y < height; ++y) png_write_row(png, const_cast<png_bytep>(rows + static_cast<size_t>(y) * stride));
    png_write_end(png, nullptr);
  }
  png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
  if (!ok) bytes.clear();
  return bytes;
}

void WriteEncoded(const std::string& path, const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) throw std::runtime_error("cannot write " + path + ": the PNG encoder failed");
  WriteOutputFile(path, bytes.data(), bytes.size());
}

}  // namespace

void WritePng(const std::string& path, const uint8_t* rgb, int width, int height) {
  WriteEncoded(path, EncodePng(rgb, nullptr, width, height));
}

void WriteIndexedPng(const std::string& path, const uint8_t* indices, const uint8_t palette[768], int width,
                     int height) {
  WriteEncoded(path, EncodePng(indices, palette, width, height));
}

void PngEncoders::Encode(Job& job) const {
  const platform::ScreenState& state = job.state;
  if (width_ > 0 && height_ > 0) {
    // What the display shows, fitted to the chosen size as the window fits it.
    std::vector<uint32_t> pixels;
    int w = 0, h = 0;
    platform::RenderScreen(state, false, pixels, w, h);
    std::vector<uint8_t> rgb(static_cast<size_t>(width_) * static_cast<size_t>(height_) * 3);
    platform::ScalePicture(pixels.data(), w, h, platform::LayoutPicture(width_, height_, h), rgb.data(), width_,
                           height_);
    job.bytes = EncodePng(rgb.data(), nullptr, width_, height_);
    return;
  }
  // The frame as it is: its indices, and the DAC as the palette in 8-bit colour.
  uint8_t palette[768];
  for (int i = 0; i < 768; ++i) palette[i] = platform::DacToRgb(state.dac[i]);
  job.bytes = EncodePng(state.frame, palette, 320, 200);
}

void PngEncoders::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    Job* job = queue_.front();
    queue_.pop_front();
    lock.unlock();
    try {
      Encode(*job);
      // Written here too, as a file with no name yet: the writer only names it.
      if (!job->bytes.empty()) job->file = prepared_.Prepare(job->bytes.data(), job->bytes.size());
    } catch (...) {
      job->bytes.clear();
      job->error = std::current_exception();
    }
    lock.lock();
    job->done = true;
    // Only the oldest is waited for.
    if (waiting_ && job == order_.front().get()) finished_.notify_one();
  }
}

void PngEncoders::Submit(uint64_t number, const platform::ScreenState& state) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (workers_.empty()) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    limit_ = 2 * static_cast<size_t>(cores);
    workers_.reserve(cores);
    // Started with every signal held, which they keep: the signals the capture handles are
    // the main thread's, which holds them while it makes and records a temporary file; a
    // worker must not take one meanwhile.
    const platform::AllSignalsHeld held;
    try {
      for (unsigned i = 0; i < cores; ++i) workers_.emplace_back([this] { Work(); });
    } catch (...) {
      if (workers_.empty()) throw;  // with one or more the images are still made
    }
  }
  while (!order_.empty() && order_.front()->done) WriteOldest(lock);
  while (order_.size() >= limit_) WriteOldest(lock);
  std::unique_ptr<Job> job;
  if (spare_.empty()) {
    job = std::make_unique<Job>();
  } else {
    job = std::move(spare_.back());
    spare_.pop_back();
  }
  job->number = number;
  job->state = state;
  job->bytes.clear();
  job->error = nullptr;
  job->file = -1;
  job->done = false;
  queue_.push_back(job.get());
  order_.push_back(std::move(job));
  if (idle_ > 0) work_.notify_one();
}

// Waits for the oldest job and writes its file (with the lock released meanwhile).
void PngEncoders::WriteOldest(std::unique_lock<std::mutex>& lock) {
  waiting_ = true;
  finished_.wait(lock, [this] { return order_.front()->done; });
  waiting_ = false;
  std::unique_ptr<Job> job = std::move(order_.front());
  order_.pop_front();
  lock.unlock();
  try {
    const int file = job->file;
    job->file = -1;
    if (job->error) std::rethrow_exception(job->error);
    // Named where the name is free; else (a file there already, or no unnamed files) written
    // the usual way, to what the name is.
    if (!prepared_.Name(file, NumberedName(job->number, "png")))
      WriteEncoded(Numbered(folder_, job->number, "png"), job->bytes);
  } catch (...) {
    lock.lock();
    throw;
  }
  lock.lock();
  spare_.push_back(std::move(job));  // kept for a later frame
}

void PngEncoders::Finish() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!order_.empty()) WriteOldest(lock);
  lock.unlock();
  Stop();
}

void PngEncoders::Stop() noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
  // Only now, with no worker left to touch them. Images not named are gone with their files.
  for (const std::unique_ptr<Job>& job : order_) {
    PreparedFolder::Drop(job->file);
    job->file = -1;
  }
  queue_.clear();
  order_.clear();
  spare_.clear();
}

void FileRecorder::Open() {
  if (!settings_.wavFile.empty()) wav_.Open(settings_.wavFile);
  if (!settings_.s3mFile.empty()) song_.Open(settings_.s3mFile);
}

void FileRecorder::Finish() {
  if (pngs_) pngs_->Finish();
  wav_.Close();
  if (songGiven_)
    song_.Commit();
  else
    song_.Abandon();
}

void FileRecorder::Attach(platform::HeadlessFeeds& feeds) {
  Open();
  if (!settings_.rawDir.empty() || !settings_.pngDir.empty())
    feeds.frame = [this](uint64_t frame, const platform::ScreenState& state) {
      if (Selected(frame)) Frame(frame, state);
    };
  if (!settings_.textDir.empty())
    feeds.textScreen = [this](size_t number, const std::string& text) {
      WriteOutputFile(Numbered(settings_.textDir, number, "txt"), text.data(), text.size());
    };
  if (!settings_.wavFile.empty()) {
    feeds.audioOpen = [this](int rate) {
      if (!wav_.Rated()) wav_.SetRate(rate);
    };
    feeds.audio = [this](const int16_t* stereo, size_t frames) { wav_.Write(stereo, frames); };
  }
  if (!settings_.s3mFile.empty())
    feeds.song = [this](const uint8_t* s3m, size_t size) {
      // The song the show starts with; the kit plays one at a time.
      if (songGiven_) return;
      songGiven_ = true;
      song_.Write(s3m, size);
    };
}

bool FileRecorder::Selected(uint64_t frame) const {
  if (settings_.select.empty()) return true;
  for (const FrameRange& r : settings_.select)
    if (frame >= r.first && frame <= r.last) return true;
  return false;
}

void FileRecorder::Frame(uint64_t k, const platform::ScreenState& state) {
  if (!settings_.rawDir.empty()) {
    std::vector<uint8_t> bytes(ScreenBytes + 768);
    std::memcpy(bytes.data(), state.frame, ScreenBytes);
    std::memcpy(bytes.data() + ScreenBytes, state.dac, 768);
    WriteOutputFile(Numbered(settings_.rawDir, k, "raw"), bytes.data(), bytes.size());
  }
  if (settings_.pngDir.empty()) return;
  if (!pngs_) pngs_ = std::make_unique<PngEncoders>(settings_.pngDir, settings_.pngWidth, settings_.pngHeight);
  pngs_->Submit(k, state);
}

}  // namespace retrace::capture
