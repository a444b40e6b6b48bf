#include "platform/monitor/scaler.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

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

static_assert(std::endian::native == std::endian::little, "filtered rows are written as 64-bit words");

// A pixel's three components in 16-bit lanes of one word: blue in bits 0..15, green 16..31,
// red 32..47, in memory the order of an XRGB pixel's bytes. Two such words weighted by 256ths
// add up without carrying across lanes.
inline uint64_t Spread(uint32_t rgb) {
  return (rgb & 0xFF) | (static_cast<uint64_t>((rgb >> 8) & 0xFF) << 16) | (static_cast<uint64_t>((rgb >> 16) & 0xFF) << 32);
}

template <typename Tap>
inline uint64_t Across(const uint64_t* in, const Tap& t) {
  return in[t.first] * static_cast<uint64_t>(256 - t.weight) + in[t.second] * static_cast<uint64_t>(t.weight);
}

// One source row (in lanes) filtered across at `count` taps: 256 × the value, four 16-bit
// components a tap.
template <typename Tap>
void FilterAcross(const uint64_t* in, const Tap* taps, uint16_t* out, size_t count) {
  for (size_t x = 0; x < count; ++x) {
    const uint64_t v = Across(in, taps[x]);
    std::memcpy(out + 4 * x, &v, sizeof v);
  }
}

// 16-bit components (256 × the value) rounded to bytes; `count` components.
inline void Round(const uint16_t* a, uint8_t* out, size_t count) {
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>((a[i] + 128u) >> 8);
}

// Two filtered rows blended with weights that add up to 256, rounded once; `count`
// components. The 32-bit products vectorise far better with AVX2 where the processor has it.
// (Not under the sanitizers: the clone's resolver runs before their run-time is set up; not in
// Windows executables, which have no resolved functions to choose the clone.)
#if defined(__GNUC__) && defined(__x86_64__) && defined(__ELF__) && !defined(__clang__) && \
    !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
__attribute__((target_clones("avx2", "default")))
#endif
void Blend(const uint16_t* a, const uint16_t* b, uint32_t wa, uint32_t wb, uint8_t* out, size_t count) {
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>((a[i] * wa + b[i] * wb + 32768u) >> 16);
}

// Pixels of distinct taps `first`.. (XRGB bytes, one each) spread over the output columns
// `left`..`right` they cover (`start[d]` is the first column of tap d), into `out` at `left`.
template <int Bytes>
void Expand(const uint8_t* pixels, const int* start, int first, int left, int right, uint8_t* out) {
  uint8_t* dst = out;
  for (int d = first, x = left; x <= right; ++d) {
    const uint8_t* p = pixels + 4 * static_cast<size_t>(d - first);
    const int end = std::min(start[d + 1] - 1, right);
    if constexpr (Bytes == 4) {
      uint32_t pixel;
      std::memcpy(&pixel, p, 4);
      for (; x <= end; ++x, dst += 4) std::memcpy(dst, &pixel, 4);
    } else {
      for (; x <= end; ++x, dst += 3) {
        dst[0] = p[2];
        dst[1] = p[1];
        dst[2] = p[0];
      }
    }
  }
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
  // An enlarged picture repeats its columns: each run of columns with the same taps is
  // computed once.
  distinct_.clear();
  distinctStart_.clear();
  distinctOf_.assign(columns_.size(), 0);
  for (size_t x = 0; x < columns_.size(); ++x) {
    const Tap& t = columns_[x];
    if (distinct_.empty() || t.first != distinct_.back().first || t.second != distinct_.back().second ||
        t.weight != distinct_.back().weight) {
      distinct_.push_back(t);
      distinctStart_.push_back(static_cast<int>(x));
    }
    distinctOf_[x] = static_cast<int>(distinct_.size()) - 1;
  }
  distinctStart_.push_back(static_cast<int>(columns_.size()));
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
  const size_t components = distinct_.size() * 4;
  for (Filtered& f : filtered_) f = Filtered{-1, Span{}, std::vector<uint16_t>(components)};
  compact_.assign(components, 0);
  spread_.assign(static_cast<size_t>(sourceWidth), 0);
  spreadRow_ = -1;
}

const uint64_t* PictureScaler::SpreadRow(const uint32_t* source, int row) {
  if (row != spreadRow_) {
    const uint32_t* in = source + static_cast<size_t>(row) * static_cast<size_t>(sourceWidth_);
    for (int c = 0; c < sourceWidth_; ++c) spread_[static_cast<size_t>(c)] = Spread(in[c]);
    spreadRow_ = row;
  }
  return spread_.data();
}

// Source row `row` filtered across at the distinct taps of `span`, from the two most recent
// rows kept (output rows visit the source rows in order).
const uint16_t* PictureScaler::FilteredRow(const uint32_t* source, int row, const Span& span) {
  for (int i = 0; i < 2; ++i) {
    const Filtered& f = filtered_[i];
    if (f.row == row && f.span.first <= span.first && f.span.last >= span.last) {
      filteredNext_ = 1 - i;  // the other one goes first
      return f.components.data() + 4 * static_cast<size_t>(span.first);
    }
  }
  Filtered& f = filtered_[filteredNext_];
  filteredNext_ = 1 - filteredNext_;
  f.row = row;
  f.span = span;
  FilterAcross(SpreadRow(source, row), distinct_.data() + span.first, f.components.data() + 4 * static_cast<size_t>(span.first),
               static_cast<size_t>(span.last - span.first + 1));
  return f.components.data() + 4 * static_cast<size_t>(span.first);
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
  // The source's rows may have changed since the last draw: nothing kept from it is used.
  spreadRow_ = -1;
  for (Filtered& f : filtered_) f.row = -1;
  auto spansOf = [&](int row) {
    return std::pair{output_.spans.data() + output_.rowStart[static_cast<size_t>(row)],
                     output_.spans.data() + output_.rowStart[static_cast<size_t>(row) + 1]};
  };

  // Down the picture. Most output rows lie on one source row: the first of them is filtered
  // and rounded, the ones after it copy it; the others blend two filtered rows. Both are
  // computed once per distinct tap and then spread over the columns.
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
      const Span taps{distinctOf_[static_cast<size_t>(merged_.front().first)],
                      distinctOf_[static_cast<size_t>(merged_.back().last)]};
      const size_t components = static_cast<size_t>(taps.last - taps.first + 1) * 4;
      if (!blended) {
        Round(FilteredRow(source, t.first, taps), compact_.data(), components);
        plainRow = t.first;
      } else {
        const uint16_t* upper = FilteredRow(source, t.first, taps);
        const uint16_t* lower = FilteredRow(source, t.second, taps);
        Blend(upper, lower, static_cast<uint32_t>(256 - t.weight), static_cast<uint32_t>(t.weight), compact_.data(),
              components);
        plainRow = -1;
      }
      for (const Span& s : merged_) {
        const int d = distinctOf_[static_cast<size_t>(s.first)];
        Expand<Bytes>(compact_.data() + 4 * static_cast<size_t>(d - taps.first), distinctStart_.data(), d, s.first,
                      s.last, row + static_cast<size_t>(s.first) * Bytes);
      }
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
