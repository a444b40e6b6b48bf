#include "platform/monitor/scaler.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/monitor/avx2_clone.hpp"

namespace retrace::platform {
namespace {

// One output position along an axis: the two source pixels its bilinear sample falls
// between, and the weight of the second, 0 to 256.
struct Tap {
  int first;
  int second;
  int weight;
};

// The taps along one axis: `size` output pixels sampling a texture of `source` × `factor`
// texels, each texel a copy of source pixel texel / factor.
void AxisTaps(int size, int source, int factor, std::vector<Tap>& taps) {
  taps.resize(static_cast<size_t>(size));
  const int64_t texels = static_cast<int64_t>(source) * factor;
  const int64_t den = 2 * static_cast<int64_t>(size);
  for (int i = 0; i < size; ++i) {
    // Texel coordinate of the pixel centre, (i + 0.5) × texels / size − 0.5, as num / den.
    const int64_t num = (2 * static_cast<int64_t>(i) + 1) * texels - size;
    int64_t t = num >= 0 ? num / den : -((-num + den - 1) / den);
    const int64_t rest = num - t * den;
    int64_t weight = (rest * 256 + size) / den;  // rounded to the nearest 1/256
    if (weight == 256) {
      ++t;
      weight = 0;
    }
    const int64_t a = std::clamp<int64_t>(t, 0, texels - 1), b = std::clamp<int64_t>(t + 1, 0, texels - 1);
    Tap& tap = taps[static_cast<size_t>(i)];
    tap.first = static_cast<int>(a / factor);
    tap.second = static_cast<int>(b / factor);
    tap.weight = tap.first == tap.second ? 0 : static_cast<int>(weight);
  }
}

}  // namespace

PictureLayout LayoutPicture(int outputWidth, int outputHeight, int sourceHeight) {
  PictureLayout layout;
  if (outputWidth * 3 > outputHeight * 4) {
    layout.height = outputHeight;
    layout.width = outputHeight * 4 / 3;
  } else {
    layout.width = outputWidth;
    layout.height = outputWidth * 3 / 4;
  }
  layout.x = (outputWidth - layout.width) / 2;
  layout.y = (outputHeight - layout.height) / 2;
  // The height decides: a 4:3 picture of an 8:5 screen needs less enlargement across than down.
  layout.factor = std::clamp((layout.height + sourceHeight - 1) / std::max(sourceHeight, 1), 1, 8);
  return layout;
}

namespace {

// Black rows and the black beside the picture.
void PaintBars(uint8_t* out, int outputWidth, int outputHeight, size_t pitch, int bytes, const PictureScaler::Rect& picture) {
  for (int y = 0; y < outputHeight; ++y) {
    uint8_t* row = out + static_cast<size_t>(y) * pitch;
    if (picture.width <= 0 || y < picture.y || y >= picture.y + picture.height) {
      std::memset(row, 0, static_cast<size_t>(outputWidth) * static_cast<size_t>(bytes));
    } else {
      const int right = picture.x + picture.width;
      std::memset(row, 0, static_cast<size_t>(picture.x) * static_cast<size_t>(bytes));
      std::memset(row + static_cast<size_t>(right) * static_cast<size_t>(bytes), 0,
                  static_cast<size_t>(outputWidth - right) * static_cast<size_t>(bytes));
    }
  }
}

static_assert(std::endian::native == std::endian::little, "pixels are taken apart as 32-bit words");

// The loops below do most of the work; their 16-bit and gathering forms vectorise far
// better with AVX2 where the processor has it (RETRACE_AVX2_CLONE).

// `count` pixels of two rows blended down with weight w, component by component. The top
// byte comes out as anything: the gather clears it.
RETRACE_AVX2_CLONE
void MixRows(const uint32_t* a, const uint32_t* b, uint32_t w, uint32_t* out, size_t count) {
  const auto* pa = reinterpret_cast<const uint8_t*>(a);
  const auto* pb = reinterpret_cast<const uint8_t*>(b);
  auto* po = reinterpret_cast<uint8_t*>(out);
  const auto wa = static_cast<uint16_t>(256 - w), wb = static_cast<uint16_t>(w);
  for (size_t i = 0; i < count * 4; ++i)
    po[i] = static_cast<uint8_t>(static_cast<uint16_t>(pa[i] * wa + pb[i] * wb + 128) >> 8);
}

// The same kept at 256 × the value, unrounded (at most 255 × 256, so 16 bits hold it).
RETRACE_AVX2_CLONE
void MixRowsExact(const uint32_t* a, const uint32_t* b, uint32_t w, uint16_t* out, size_t count) {
  const auto* pa = reinterpret_cast<const uint8_t*>(a);
  const auto* pb = reinterpret_cast<const uint8_t*>(b);
  const auto wa = static_cast<uint16_t>(256 - w), wb = static_cast<uint16_t>(w);
  for (size_t i = 0; i < count * 4; ++i) out[i] = static_cast<uint16_t>(pa[i] * wa + pb[i] * wb);
}

// Columns `first`..`last` from runs of columns that take one source pixel each: run k starts
// at column start[k] and takes from[column[k]], without its top byte. Each run is written as
// sixteen pixels at once and the next run writes over what went past it, up to the last
// sixteen columns; so runs are at most sixteen long.
RETRACE_AVX2_CLONE
void FillRuns(const uint32_t* from, const int32_t* column, const int32_t* start, int run, int first, int last,
              uint32_t* line) {
  int x = first;
  for (; x + 16 <= last + 1; x = start[++run]) {
    const uint32_t v = from[column[run]] & 0xFFFFFFu;
    uint32_t* out = line + x;
    for (int i = 0; i < 16; ++i) out[i] = v;
  }
  for (; x <= last; ++run) {
    const uint32_t v = from[column[run]] & 0xFFFFFFu;
    for (const int end = std::min(start[run + 1], last + 1); x < end; ++x) line[x] = v;
  }
}

// Columns `first`..`last` of a row that takes each pixel of `from` twice.
RETRACE_AVX2_CLONE
void Double(const uint32_t* from, int first, int last, uint32_t* line) {
  int x = first;
  if (x % 2 != 0) {
    line[x] = from[x / 2] & 0xFFFFFFu;
    ++x;
  }
  const int pairs = (last + 1 - x) / 2;
  const uint32_t* in = from + x / 2;
  uint32_t* out = line + x;
  for (int i = 0; i < pairs; ++i) {
    const uint32_t v = in[i] & 0xFFFFFFu;
    out[2 * i] = v;
    out[2 * i + 1] = v;
  }
  x += 2 * pairs;
  if (x == last) line[x] = from[x / 2] & 0xFFFFFFu;
}

// out[i] = from[index[i]] without its top byte: each output column takes its source pixel.
RETRACE_AVX2_CLONE
void Gather(const uint32_t* __restrict from, const int32_t* __restrict index, uint32_t* __restrict out, size_t count) {
  for (size_t i = 0; i < count; ++i) out[i] = from[index[i]] & 0xFFFFFFu;
}

}  // namespace

void PictureScaler::Prepare(int sourceWidth, int sourceHeight, const PictureLayout& layout, int outputWidth,
                            int outputHeight) {
  if (sourceWidth == sourceWidth_ && sourceHeight == sourceHeight_ && outputWidth == outputWidth_ &&
      outputHeight == outputHeight_ && layout.x == layout_.x && layout.y == layout_.y &&
      layout.width == layout_.width && layout.height == layout_.height && layout.factor == layout_.factor)
    return;
  sourceWidth_ = sourceWidth;
  sourceHeight_ = sourceHeight;
  outputWidth_ = outputWidth;
  outputHeight_ = outputHeight;
  layout_ = layout;
  whole_ = true;
  x0_ = std::max(layout.x, 0);
  x1_ = std::min(layout.x + layout.width, outputWidth);
  y0_ = std::max(layout.y, 0);
  y1_ = std::min(layout.y + layout.height, outputHeight);
  if (x0_ >= x1_ || y0_ >= y1_ || sourceWidth <= 0 || sourceHeight <= 0) {
    x0_ = x1_ = y0_ = y1_ = 0;
    return;
  }
  const int factor = std::max(layout.factor, 1);
  std::vector<::retrace::platform::Tap> taps;
  AxisTaps(layout.width, sourceWidth, factor, taps);
  columns_.clear();
  for (int x = x0_; x < x1_; ++x) {
    const auto& t = taps[static_cast<size_t>(x - layout.x)];
    columns_.push_back(Tap{t.first, t.second, t.weight});
  }
  // Most columns lie on one source column and take its pixel; the others blend two.
  sourceColumn_.clear();
  blendedColumns_.clear();
  blendedFrom_.clear();
  for (size_t x = 0; x < columns_.size(); ++x) {
    blendedFrom_.push_back(static_cast<int32_t>(blendedColumns_.size()));
    sourceColumn_.push_back(columns_[x].first);
    if (columns_[x].weight != 0) blendedColumns_.push_back(static_cast<int32_t>(x));
  }
  blendedFrom_.push_back(static_cast<int32_t>(blendedColumns_.size()));
  // Where a source pixel covers many columns they are filled as runs instead.
  runColumn_.clear();
  runStart_.clear();
  runOf_.clear();
  int longest = 0;
  for (size_t x = 0; x < columns_.size(); ++x) {
    if (runColumn_.empty() || sourceColumn_[x] != runColumn_.back()) {
      if (!runStart_.empty()) longest = std::max(longest, static_cast<int>(x) - runStart_.back());
      runColumn_.push_back(sourceColumn_[x]);
      runStart_.push_back(static_cast<int32_t>(x));
    }
    runOf_.push_back(static_cast<int32_t>(runStart_.size()) - 1);
  }
  if (!runStart_.empty()) longest = std::max(longest, static_cast<int>(columns_.size()) - runStart_.back());
  runStart_.push_back(static_cast<int32_t>(columns_.size()));
  fillRuns_ = longest <= 16 && columns_.size() >= 4 * runColumn_.size();
  // Every source pixel exactly twice, from the first column on (a picture twice as wide).
  doubled_ = blendedColumns_.empty();
  for (size_t x = 0; x < sourceColumn_.size() && doubled_; ++x)
    doubled_ = sourceColumn_[x] == sourceColumn_[0] + static_cast<int32_t>(x / 2);
  // The output columns each source column reaches (taps only grow along the row).
  reach_.assign(static_cast<size_t>(sourceWidth), Span{});
  for (int c = 0; c < sourceWidth; ++c) {
    const auto lo = std::partition_point(columns_.begin(), columns_.end(), [&](const Tap& t) { return t.second < c; });
    const auto hi = std::partition_point(lo, columns_.end(), [&](const Tap& t) { return t.first <= c; });
    reach_[static_cast<size_t>(c)] = Span{static_cast<int>(lo - columns_.begin()), static_cast<int>(hi - columns_.begin()) - 1};
  }
  AxisTaps(layout.height, sourceHeight, factor, taps);
  rows_.clear();
  for (int y = y0_; y < y1_; ++y) {
    const auto& t = taps[static_cast<size_t>(y - layout.y)];
    rows_.push_back(Tap{t.first, t.second, t.weight});
  }
  mixed_.assign(static_cast<size_t>(sourceWidth), 0);
  exact_.assign(static_cast<size_t>(sourceWidth) * 4, 0);
  line_.assign(columns_.size(), 0);
}

// Each source row's changes as output columns: those whose taps reach a changed column.
void PictureScaler::MapChanges(const Changes* changed) {
  const int width = x1_ - x0_;
  output_.spans.clear();
  output_.rowStart.assign(static_cast<size_t>(sourceHeight_) + 1, 0);
  for (int r = 0; r < sourceHeight_; ++r) {
    output_.rowStart[static_cast<size_t>(r)] = static_cast<int>(output_.spans.size());
    if (!changed) {
      output_.spans.push_back(Span{0, width - 1});
      continue;
    }
    for (int i = changed->rowStart[static_cast<size_t>(r)]; i < changed->rowStart[static_cast<size_t>(r) + 1]; ++i) {
      const Span& c = changed->spans[static_cast<size_t>(i)];
      const int first = std::max(c.first, 0), last = std::min(c.last, sourceWidth_ - 1);
      if (first > last) continue;
      const Span span{reach_[static_cast<size_t>(first)].first, reach_[static_cast<size_t>(last)].last};
      if (span.first > span.last) continue;
      // Neighbouring changes reach shared columns: they become one.
      if (output_.spans.size() > static_cast<size_t>(output_.rowStart[static_cast<size_t>(r)]) &&
          span.first <= output_.spans.back().last + 1)
        output_.spans.back().last = std::max(output_.spans.back().last, span.last);
      else
        output_.spans.push_back(span);
    }
  }
  output_.rowStart[static_cast<size_t>(sourceHeight_)] = static_cast<int>(output_.spans.size());
}

template <int Bytes>
void PictureScaler::Draw(const uint32_t* source, const Changes* changed, uint8_t* out, size_t pitch,
                         std::vector<Rect>& written) {
  written.clear();
  if (x0_ >= x1_) return;
  MapChanges(whole_ ? nullptr : changed);
  whole_ = false;
  auto spansOf = [&](int row) {
    return std::pair{output_.spans.data() + output_.rowStart[static_cast<size_t>(row)],
                     output_.spans.data() + output_.rowStart[static_cast<size_t>(row) + 1]};
  };
  // Rows of 32-bit pixels are written in place when the output holds them whole words apart.
  const bool inPlace = Bytes == 4 && pitch % 4 == 0 && reinterpret_cast<uintptr_t>(out) % 4 == 0;

  // Down the picture. Most output rows lie on one source row: the first of them is drawn, the
  // ones after it copy it; the others blend two source rows, mixed down once for the columns
  // drawn. Each output column then takes its pixel from that row, and the few columns that
  // lie between two source columns are blended across on their own.
  int plainRow = -1;
  const uint8_t* plainOut = nullptr;  // that row's first column
  Rect run{};
  auto flush = [&] {
    if (run.height > 0) written.push_back(run);
    run = Rect{};
  };
  for (int y = y0_; y < y1_; ++y) {
    const Tap& t = rows_[static_cast<size_t>(y - y0_)];
    const bool blended = t.weight != 0;
    // The columns to draw: those the changes of the row's one or two source rows reach.
    auto [a, aEnd] = spansOf(t.first);
    const Span* b = nullptr;
    const Span* bEnd = nullptr;
    if (blended) std::tie(b, bEnd) = spansOf(t.second);
    merged_.clear();
    while (a != aEnd || b != bEnd) {
      const Span next = (b == bEnd || (a != aEnd && a->first <= b->first)) ? *a++ : *b++;
      if (!merged_.empty() && next.first <= merged_.back().last + 1)
        merged_.back().last = std::max(merged_.back().last, next.last);
      else
        merged_.push_back(next);
    }
    if (merged_.empty()) {
      flush();
      plainRow = -1;
      continue;
    }
    uint8_t* row = out + static_cast<size_t>(y) * pitch + static_cast<size_t>(x0_) * Bytes;
    if (!blended && t.first == plainRow) {
      for (const Span& s : merged_)
        std::memcpy(row + static_cast<size_t>(s.first) * Bytes, plainOut + static_cast<size_t>(s.first) * Bytes,
                    static_cast<size_t>(s.last - s.first + 1) * Bytes);
    } else {
      const uint32_t* upper = source + static_cast<size_t>(t.first) * static_cast<size_t>(sourceWidth_);
      const uint32_t* lower = source + static_cast<size_t>(t.second) * static_cast<size_t>(sourceWidth_);
      const uint32_t* from = upper;
      if (blended) {
        const int lo = sourceColumn_[static_cast<size_t>(merged_.front().first)];
        const int hi = sourceColumn_[static_cast<size_t>(merged_.back().last)];
        MixRows(upper + lo, lower + lo, static_cast<uint32_t>(t.weight), mixed_.data() + lo, static_cast<size_t>(hi - lo + 1));
        from = mixed_.data();
        if (blendedFrom_[static_cast<size_t>(merged_.front().first)] < blendedFrom_[static_cast<size_t>(merged_.back().last) + 1]) {
          const int end = columns_[static_cast<size_t>(merged_.back().last)].second;
          MixRowsExact(upper + lo, lower + lo, static_cast<uint32_t>(t.weight), exact_.data() + 4 * static_cast<size_t>(lo),
                       static_cast<size_t>(end - lo + 1));
        }
      }
      uint32_t* line = inPlace ? reinterpret_cast<uint32_t*>(row) : line_.data();
      for (const Span& s : merged_) {
        if (doubled_)
          Double(from + sourceColumn_[0], s.first, s.last, line);
        else if (fillRuns_)
          FillRuns(from, runColumn_.data(), runStart_.data(), runOf_[static_cast<size_t>(s.first)], s.first, s.last, line);
        else
          Gather(from, sourceColumn_.data() + s.first, line + s.first, static_cast<size_t>(s.last - s.first + 1));
        // Bilinear filtering rounds once: across a row mixed down exactly, or across the
        // source row itself.
        for (int i = blendedFrom_[static_cast<size_t>(s.first)]; i < blendedFrom_[static_cast<size_t>(s.last) + 1]; ++i) {
          const auto x = static_cast<size_t>(blendedColumns_[static_cast<size_t>(i)]);
          const Tap& c = columns_[x];
          const auto wa = static_cast<uint32_t>(256 - c.weight), wb = static_cast<uint32_t>(c.weight);
          if (blended) {
            const uint16_t* l = exact_.data() + 4 * static_cast<size_t>(c.first);
            const uint16_t* r = exact_.data() + 4 * static_cast<size_t>(c.second);
            line[x] = (l[0] * wa + r[0] * wb + 32768) >> 16 | ((l[1] * wa + r[1] * wb + 32768) >> 16) << 8 |
                      ((l[2] * wa + r[2] * wb + 32768) >> 16) << 16;
          } else {
            const auto* l = reinterpret_cast<const uint8_t*>(upper + c.first);
            const auto* r = reinterpret_cast<const uint8_t*>(upper + c.second);
            line[x] = (l[0] * wa + r[0] * wb + 128) >> 8 | ((l[1] * wa + r[1] * wb + 128) >> 8) << 8 |
                      ((l[2] * wa + r[2] * wb + 128) >> 8) << 16;
          }
        }
        if (inPlace) continue;
        uint8_t* dst = row + static_cast<size_t>(s.first) * Bytes;
        for (int x = s.first; x <= s.last; ++x, dst += Bytes) {
          const uint32_t p = line[x];
          if constexpr (Bytes == 4) {
            std::memcpy(dst, &p, 4);
          } else {
            dst[0] = static_cast<uint8_t>(p >> 16);
            dst[1] = static_cast<uint8_t>(p >> 8);
            dst[2] = static_cast<uint8_t>(p);
          }
        }
      }
      plainRow = blended ? -1 : t.first;
      plainOut = row;
    }
    const int left = x0_ + merged_.front().first, right = x0_ + merged_.back().last + 1;
    if (run.height == 0) {
      run = Rect{left, y, right - left, 1};
    } else {
      const int l = std::min(run.x, left), r = std::max(run.x + run.width, right);
      run = Rect{l, run.y, r - l, y - run.y + 1};
    }
  }
  flush();
}

void PictureScaler::DrawXrgb(const uint32_t* source, const Changes* changed, uint32_t* out, size_t pitchBytes,
                             std::vector<Rect>& written) {
  Draw<4>(source, changed, reinterpret_cast<uint8_t*>(out), pitchBytes, written);
}

void PictureScaler::DrawRgb(const uint32_t* source, const Changes* changed, uint8_t* out, size_t pitchBytes,
                            std::vector<Rect>& written) {
  Draw<3>(source, changed, out, pitchBytes, written);
}

void ScalePicture(const uint32_t* source, int sourceWidth, int sourceHeight, const PictureLayout& layout,
                  uint8_t* out, int outputWidth, int outputHeight) {
  thread_local PictureScaler scaler;
  thread_local std::vector<PictureScaler::Rect> written;
  scaler.Prepare(sourceWidth, sourceHeight, layout, outputWidth, outputHeight);
  const size_t pitch = static_cast<size_t>(outputWidth) * 3;
  PaintBars(out, outputWidth, outputHeight, pitch, 3, scaler.Picture());
  scaler.DrawRgb(source, nullptr, out, pitch, written);
}

void ScalePictureXrgb(const uint32_t* source, int sourceWidth, int sourceHeight, const PictureLayout& layout,
                      uint32_t* out, int outputWidth, int outputHeight, size_t pitchBytes) {
  thread_local PictureScaler scaler;
  thread_local std::vector<PictureScaler::Rect> written;
  scaler.Prepare(sourceWidth, sourceHeight, layout, outputWidth, outputHeight);
  PaintBars(reinterpret_cast<uint8_t*>(out), outputWidth, outputHeight, pitchBytes, 4, scaler.Picture());
  scaler.DrawXrgb(source, nullptr, out, pitchBytes, written);
}

}  // namespace retrace::platform
