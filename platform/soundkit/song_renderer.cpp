#include "platform/soundkit/song_renderer.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <libopenmpt/libopenmpt.hpp>
#include <sstream>

#ifndef __EMSCRIPTEN__
#include <thread>

#include "platform/host/thread_signals.hpp"
#endif

namespace retrace::kit {

namespace {

std::uint16_t Clamp16(std::int32_t v) { return static_cast<std::uint16_t>(std::clamp(v, 0, 0xFFFF)); }

void Silence(std::int16_t* out, std::size_t frames) { std::fill(out, out + 2 * frames, std::int16_t{0}); }

}  // namespace

namespace {

// An S3M of one empty pattern on two channels, played once for one frame: the player's own
// first-use work, done ahead of the song's open.
const std::array<std::uint8_t, 0x70 + 66>& WarmUpModule() {
  static const std::array<std::uint8_t, 0x70 + 66> module = [] {
    std::array<std::uint8_t, 0x70 + 66> m{};
    m[0x1C] = 0x1A;  // end of the title
    m[0x1D] = 16;    // a Scream Tracker 3 module
    m[0x20] = 2;     // orders
    m[0x24] = 1;     // patterns
    m[0x28] = 0x20;  // made by version 3.20
    m[0x29] = 0x13;
    m[0x2A] = 2;  // unsigned samples
    m[0x2C] = 'S';
    m[0x2D] = 'C';
    m[0x2E] = 'R';
    m[0x2F] = 'M';
    m[0x30] = 64;    // global volume
    m[0x31] = 6;     // speed
    m[0x32] = 125;   // tempo
    m[0x33] = 0xB0;  // stereo, master volume 48
    for (int c = 0; c < 32; ++c) m[0x40 + static_cast<size_t>(c)] = c == 0 ? 0 : c == 1 ? 8 : 255;
    m[0x60] = 0;    // order 0: pattern 0
    m[0x61] = 255;  // then the end
    m[0x62] = 7;    // pattern 0 at paragraph 7
    m[0x70] = 66;   // its packed length, then 64 empty rows
    return m;
  }();
  return module;
}

void WarmUp() {
  try {
    const auto& module = WarmUpModule();
    std::ostringstream log;
    openmpt::module m(module.data(), module.size(), log);
    m.set_render_param(openmpt::module::RENDER_INTERPOLATIONFILTER_LENGTH, 8);
    std::int16_t frame[2];
    m.read_interleaved_stereo(44100, 1, frame);
  } catch (const std::exception&) {
    // Only time is lost: the song's own open does the same work.
  }
}

}  // namespace

#ifdef __EMSCRIPTEN__
// The page runs on one thread: the warm-up is done at once, while the setup screen waits for a
// key, so that the song's open after it does not hold the page's thread while the sound starts.
struct RendererWarmUp::Thread {};
RendererWarmUp::RendererWarmUp() = default;
RendererWarmUp::~RendererWarmUp() = default;
void RendererWarmUp::Start() {
  static bool done = false;
  if (done) return;
  done = true;
  WarmUp();
}
void RendererWarmUp::Finish() {}
#else
struct RendererWarmUp::Thread {
  std::thread thread;
};

RendererWarmUp::RendererWarmUp() = default;
RendererWarmUp::~RendererWarmUp() { Finish(); }

void RendererWarmUp::Start() {
  if (thread_) return;
  auto thread = std::make_unique<Thread>();
  // Started with every signal held, which it keeps: signals stay with the threads that
  // handle them.
  {
    const platform::AllSignalsHeld held;
    try {
      thread->thread = std::thread(WarmUp);
    } catch (const std::exception&) {
      thread.reset();  // no thread to be had: the song's open does the work
    }
  }
  thread_ = std::move(thread);
}

void RendererWarmUp::Finish() {
  if (thread_ && thread_->thread.joinable()) thread_->thread.join();
  thread_.reset();
}
#endif

SongRenderer::SongRenderer() = default;
SongRenderer::~SongRenderer() = default;

bool SongRenderer::Open(const std::vector<std::uint8_t>& s3m, int rate, int interpolation,
                        std::string& error) {
  module_.reset();
  if (rate < 8000 || rate > 192000) {
    error = "mixing rate out of range";
    return false;
  }
  if (interpolation != 1 && interpolation != 2 && interpolation != 4 && interpolation != 8) {
    error = "unknown interpolation";
    return false;
  }
  std::ostringstream log;
  try {
    auto m = std::make_unique<openmpt::module>(s3m.data(), s3m.size(), log);
    m->set_repeat_count(-1);
    m->set_render_param(openmpt::module::RENDER_INTERPOLATIONFILTER_LENGTH, interpolation);
    m->ctl_set_integer("dither", 0);
    module_ = std::move(m);
  } catch (const std::exception& e) {
    error = e.what();
    if (const auto text = log.str(); !text.empty()) error += ": " + text;
    return false;
  }
  rate_ = rate;
  tickLeft_ = 0;
  ended_ = false;
  haveRow_ = false;
  {
    std::lock_guard lock(mutex_);
    ring_.assign(kTimelineCapacity, RowStart{});
    ringHead_ = 0;
    ringSize_ = 0;
  }
  framesRendered_.store(0, std::memory_order_release);
  return true;
}

void SongRenderer::Record(const RowStart& start) {
  std::lock_guard lock(mutex_);
  if (ringSize_ == ring_.size()) {
    ring_[ringHead_] = start;
    ringHead_ = (ringHead_ + 1) % ring_.size();
  } else {
    ring_[(ringHead_ + ringSize_) % ring_.size()] = start;
    ++ringSize_;
  }
}

// Renders the first frame of a tick, which makes libopenmpt process the tick, then notes a
// row start and the length of the tick from the tempo now in force.
void SongRenderer::StartTick(std::int16_t* out) {
  if (module_->read_interleaved_stereo(rate_, 1, out) == 0) {
    ended_ = true;
    return;
  }
  const auto position = Clamp16(module_->get_current_order());
  const auto row = Clamp16(module_->get_current_row());
  if (!haveRow_ || position != lastPosition_ || row != lastRow_) {
    haveRow_ = true;
    lastPosition_ = position;
    lastRow_ = row;
    Record({tickFrame_, position, row, Clamp16(module_->get_current_pattern())});
  }
  const std::int64_t tempo = std::max<std::int32_t>(module_->get_current_tempo(), 1);
  const std::int64_t tick = std::int64_t{rate_} * 5 / (2 * tempo);
  tickLeft_ = tick > 1 ? static_cast<std::size_t>(tick - 1) : 0;
}

void SongRenderer::Render(std::int16_t* out, std::size_t frames) {
  const std::uint64_t base = framesRendered_.load(std::memory_order_relaxed);
  std::size_t done = 0;
  while (done < frames) {
    std::int16_t* at = out + 2 * done;
    if (!module_ || ended_) {
      Silence(at, frames - done);
      break;
    }
    if (tickLeft_ == 0) {
      tickFrame_ = base + done;
      StartTick(at);
      if (!ended_) ++done;
      continue;
    }
    const std::size_t want = std::min(tickLeft_, frames - done);
    const std::size_t got = module_->read_interleaved_stereo(rate_, want, at);
    if (got < want) {
      Silence(at + 2 * got, want - got);
      ended_ = true;
    }
    tickLeft_ -= want;
    done += want;
  }
  framesRendered_.store(base + frames, std::memory_order_release);
}

RowPosition SongRenderer::RowAt(std::uint64_t frame) const {
  std::lock_guard lock(mutex_);
  const auto at = [&](std::size_t i) -> const RowStart& { return ring_[(ringHead_ + i) % ring_.size()]; };
  // First entry starting after frame; the one before it is the row being heard.
  std::size_t lo = 0, hi = ringSize_;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (at(mid).frame <= frame)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == 0) return {};
  const RowStart& s = at(lo - 1);
  return {true, s.position, s.row, s.pattern, s.frame};
}

}  // namespace retrace::kit
