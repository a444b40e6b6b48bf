#include "platform/soundkit/song_renderer.hpp"

#include <algorithm>
#include <exception>
#include <libopenmpt/libopenmpt.hpp>
#include <sstream>

namespace retrace::kit {

namespace {

std::uint16_t Clamp16(std::int32_t v) { return static_cast<std::uint16_t>(std::clamp(v, 0, 0xFFFF)); }

void Silence(std::int16_t* out, std::size_t frames) { std::fill(out, out + 2 * frames, std::int16_t{0}); }

}  // namespace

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
