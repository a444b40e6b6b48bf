#include "platform/scaler.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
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

// One source row (in lanes) filtered across at `count` output columns: 256 × the value, four
// 16-bit components a pixel.
template <typename Tap>
void FilterAcross(const uint64_t* in, const Tap* taps, uint16_t* out, size_t count) {
  for (size_t x = 0; x < count; ++x) {
    const uint64_t v = Across(in, taps[x]);
    std::memcpy(out + 4 * x, &v, sizeof v);
  }
}

// The same, rounded straight to XRGB bytes: an output row that lies on one source row.
template <typename Tap>
void FilterAcrossRounded(const uint64_t* in, const Tap* taps, uint8_t* out, size_t count) {
  for (size_t x = 0; x < count; ++x) {
    const uint64_t v = (Across(in, taps[x]) + 0x0000008000800080ull) >> 8;
    const uint32_t pixel = static_cast<uint32_t>((v & 0xFF) | ((v >> 8) & 0xFF00) | ((v >> 16) & 0xFF0000));
    std::memcpy(out + 4 * x, &pixel, sizeof pixel);
  }
}

// Two filtered rows blended with weights that add up to 256, rounded once; `count`
// components. The 32-bit products vectorise far better with AVX2 where the processor has it.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void Blend(const uint16_t* a, const uint16_t* b, uint32_t wa, uint32_t wb, uint8_t* out, size_t count) {
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>((a[i] * wa + b[i] * wb + 32768u) >> 16);
}

// XRGB components (blue, green, red, 0) as RGB bytes.
inline void ToRgb(const uint8_t* xrgb, uint8_t* rgb, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i) {
    rgb[3 * i] = xrgb[4 * i + 2];
    rgb[3 * i + 1] = xrgb[4 * i + 1];
    rgb[3 * i + 2] = xrgb[4 * i];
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
  AxisTaps(layout.height, sourceHeight, factor, taps);
  rows_.clear();
  for (int y = y0_; y < y1_; ++y) {
    const auto& t = taps[static_cast<size_t>(y - layout.y)];
    rows_.push_back(Tap{t.first, t.second, t.weight});
  }
  const size_t components = static_cast<size_t>(x1_ - x0_) * 4;
  for (Filtered& f : filtered_) f = Filtered{-1, Span{}, std::vector<uint16_t>(components)};
  spread_.assign(static_cast<size_t>(sourceWidth), 0);
  spreadRow_ = -1;
  rowDirty_.assign(static_cast<size_t>(sourceHeight), 0);
  outputSpan_.assign(static_cast<size_t>(sourceHeight), Span{});
}

const uint64_t* PictureScaler::SpreadRow(const uint32_t* source, int row) {
  if (row != spreadRow_) {
    const uint32_t* in = source + static_cast<size_t>(row) * static_cast<size_t>(sourceWidth_);
    for (int c = 0; c < sourceWidth_; ++c) spread_[static_cast<size_t>(c)] = Spread(in[c]);
    spreadRow_ = row;
  }
  return spread_.data();
}

// Source row `row` filtered across over the output columns of `span`, from the two most
// recent rows kept (output rows visit the source rows in order).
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
  FilterAcross(SpreadRow(source, row), columns_.data() + span.first, f.components.data() + 4 * static_cast<size_t>(span.first),
               static_cast<size_t>(span.last - span.first + 1));
  return f.components.data() + 4 * static_cast<size_t>(span.first);
}

template <int Bytes>
void PictureScaler::Draw(const uint32_t* source, const Span* changed, uint8_t* out, size_t pitch,
                         std::vector<Rect>& written) {
  written.clear();
  if (x0_ >= x1_) return;
  const bool all = whole_ || changed == nullptr;
  whole_ = false;
  const int width = x1_ - x0_;
  // The source's rows may have changed since the last draw: nothing kept from it is used.
  spreadRow_ = -1;
  for (Filtered& f : filtered_) f.row = -1;

  // Each changed source row's change as output columns: those whose taps reach it.
  for (int r = 0; r < sourceHeight_; ++r) {
    Span span{0, width - 1};
    if (!all) {
      const Span c = changed[r];
      const int first = std::max(c.first, 0), last = std::min(c.last, sourceWidth_ - 1);
      span = Span{};
      if (first <= last) {
        // Taps only grow along the row.
        const auto lo = std::partition_point(columns_.begin(), columns_.end(), [&](const Tap& t) { return t.second < first; });
        const auto hi = std::partition_point(lo, columns_.end(), [&](const Tap& t) { return t.first <= last; });
        if (lo < hi) span = Span{static_cast<int>(lo - columns_.begin()), static_cast<int>(hi - columns_.begin()) - 1};
      }
    }
    rowDirty_[static_cast<size_t>(r)] = span.first <= span.last;
    outputSpan_[static_cast<size_t>(r)] = span;
  }

  // Down the picture. Most output rows lie on one source row: the first of them is filtered
  // and rounded, the ones after it copy it; the others blend two filtered rows.
  thread_local std::vector<uint8_t> xrgb;  // one row, for 3-byte outputs
  if constexpr (Bytes == 3) xrgb.resize(static_cast<size_t>(width) * 4);
  int plainRow = -1;
  const uint8_t* plainOut = nullptr;
  Rect run{};
  auto flush = [&] {
    if (run.height > 0) written.push_back(run);
    run = Rect{};
  };
  for (int y = y0_; y < y1_; ++y) {
    const Tap& t = rows_[static_cast<size_t>(y - y0_)];
    const bool blended = t.weight != 0;
    const bool firstDirty = rowDirty_[static_cast<size_t>(t.first)] != 0;
    const bool secondDirty = blended && rowDirty_[static_cast<size_t>(t.second)] != 0;
    if (!firstDirty && !secondDirty) {
      flush();
      plainRow = -1;
      continue;
    }
    Span span = firstDirty ? outputSpan_[static_cast<size_t>(t.first)] : outputSpan_[static_cast<size_t>(t.second)];
    if (firstDirty && secondDirty) {
      const Span& other = outputSpan_[static_cast<size_t>(t.second)];
      span = Span{std::min(span.first, other.first), std::max(span.last, other.last)};
    }
    const size_t count = static_cast<size_t>(span.last - span.first + 1);
    uint8_t* dst = out + static_cast<size_t>(y) * pitch + static_cast<size_t>(x0_ + span.first) * Bytes;
    if (!blended && t.first == plainRow) {
      std::memcpy(dst, plainOut, count * Bytes);
    } else {
      uint8_t* into = Bytes == 4 ? dst : xrgb.data();
      if (!blended) {
        FilterAcrossRounded(SpreadRow(source, t.first), columns_.data() + span.first, into, count);
        plainRow = t.first;
      } else {
        const uint16_t* a = FilteredRow(source, t.first, span);
        const uint16_t* b = FilteredRow(source, t.second, span);
        Blend(a, b, static_cast<uint32_t>(256 - t.weight), static_cast<uint32_t>(t.weight), into, count * 4);
        plainRow = -1;
      }
      if constexpr (Bytes == 3) ToRgb(xrgb.data(), dst, count);
      plainOut = dst;
    }
    const int left = x0_ + span.first, right = x0_ + span.last + 1;
    if (run.height == 0) {
      run = Rect{left, y, right - left, 1};
    } else {
      const int l = std::min(run.x, left), r = std::max(run.x + run.width, right);
      run = Rect{l, run.y, r - l, y - run.y + 1};
    }
  }
  flush();
}

void PictureScaler::DrawXrgb(const uint32_t* source, const Span* changed, uint32_t* out, size_t pitchBytes,
                             std::vector<Rect>& written) {
  Draw<4>(source, changed, reinterpret_cast<uint8_t*>(out), pitchBytes, written);
}

void PictureScaler::DrawRgb(const uint32_t* source, const Span* changed, uint8_t* out, size_t pitchBytes,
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
