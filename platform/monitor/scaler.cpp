#include "platform/monitor/scaler.hpp"

#include <algorithm>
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

// A pixel's three components in 16-bit lanes of one word: blue in bits 0..15, green 16..31,
// red 32..47. Two such words weighted by 256ths add up without carrying across lanes.
uint64_t Spread(uint32_t rgb) {
  return (rgb & 0xFF) | (static_cast<uint64_t>((rgb >> 8) & 0xFF) << 16) | (static_cast<uint64_t>((rgb >> 16) & 0xFF) << 32);
}

struct Scratch {
  std::vector<Tap> columns, rows;
  std::vector<uint64_t> spread;  // the source in lanes
  std::vector<uint64_t> across;  // each source row filtered across: 256 × the value, in lanes
};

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

inline uint32_t Lane(uint64_t v, int lane) { return static_cast<uint32_t>(v >> (16 * lane)) & 0xFFFF; }

// Writes 0x00RRGGBB as the output's bytes: RGB (3 bytes), or XRGB as a little-endian 32-bit
// word (blue, green, red, unused).
template <int Bytes>
inline void Put(uint8_t* dst, uint32_t rgb) {
  if constexpr (Bytes == 4) {
    std::memcpy(dst, &rgb, 4);
  } else {
    dst[0] = static_cast<uint8_t>(rgb >> 16);
    dst[1] = static_cast<uint8_t>(rgb >> 8);
    dst[2] = static_cast<uint8_t>(rgb);
  }
}

template <int Bytes>
void Scale(const uint32_t* source, int sourceWidth, int sourceHeight, const PictureLayout& layout, uint8_t* out,
           int outputWidth, int outputHeight, size_t pitch) {
  const int x0 = std::max(layout.x, 0), x1 = std::min(layout.x + layout.width, outputWidth);
  const int y0 = std::max(layout.y, 0), y1 = std::min(layout.y + layout.height, outputHeight);
  const bool empty = x0 >= x1 || y0 >= y1 || sourceWidth <= 0 || sourceHeight <= 0;
  // Black around the picture.
  for (int y = 0; y < outputHeight; ++y) {
    uint8_t* row = out + static_cast<size_t>(y) * pitch;
    if (empty || y < y0 || y >= y1) {
      std::memset(row, 0, static_cast<size_t>(outputWidth) * Bytes);
    } else {
      std::memset(row, 0, static_cast<size_t>(x0) * Bytes);
      std::memset(row + static_cast<size_t>(x1) * Bytes, 0, static_cast<size_t>(outputWidth - x1) * Bytes);
    }
  }
  if (empty) return;
  const int factor = std::max(layout.factor, 1);

  thread_local Scratch s;
  AxisTaps(layout.width, sourceWidth, factor, s.columns);
  AxisTaps(layout.height, sourceHeight, factor, s.rows);
  const size_t width = static_cast<size_t>(x1 - x0);  // output pixels of one row inside the picture
  const size_t pixels = static_cast<size_t>(sourceWidth) * static_cast<size_t>(sourceHeight);
  s.spread.resize(pixels);
  for (size_t i = 0; i < pixels; ++i) s.spread[i] = Spread(source[i]);
  s.across.resize(width * static_cast<size_t>(sourceHeight));
  const Tap* columns = &s.columns[static_cast<size_t>(x0 - layout.x)];

  // Across first: every source row filtered to the picture's width, kept at 16 bits a
  // component so that the second pass rounds only once.
  for (int r = 0; r < sourceHeight; ++r) {
    const uint64_t* in = &s.spread[static_cast<size_t>(r) * static_cast<size_t>(sourceWidth)];
    uint64_t* row = &s.across[width * static_cast<size_t>(r)];
    for (size_t x = 0; x < width; ++x) {
      const Tap& t = columns[x];
      row[x] = t.weight == 0 ? in[t.first] << 8
                             : in[t.first] * static_cast<uint64_t>(256 - t.weight) +
                                   in[t.second] * static_cast<uint64_t>(t.weight);
    }
  }

  // Then down: most output rows lie on one source row; the first of them is rounded from the
  // filtered row, the others copy it.
  int plainRow = -1;
  const uint8_t* plainOut = nullptr;
  for (int y = y0; y < y1; ++y) {
    const Tap& t = s.rows[static_cast<size_t>(y - layout.y)];
    uint8_t* dst = out + static_cast<size_t>(y) * pitch + static_cast<size_t>(x0) * Bytes;
    const uint64_t* a = &s.across[width * static_cast<size_t>(t.first)];
    if (t.weight == 0) {
      if (t.first == plainRow) {
        std::memcpy(dst, plainOut, width * Bytes);
        continue;
      }
      for (size_t x = 0; x < width; ++x) {
        const uint64_t v = (a[x] + 0x0000008000800080ull) >> 8;
        Put<Bytes>(dst + x * Bytes, static_cast<uint32_t>((v & 0xFF) | ((v >> 8) & 0xFF00) | ((v >> 16) & 0xFF0000)));
      }
      plainRow = t.first;
      plainOut = dst;
      continue;
    }
    plainRow = -1;
    const uint64_t* b = &s.across[width * static_cast<size_t>(t.second)];
    const uint32_t wa = static_cast<uint32_t>(256 - t.weight), wb = static_cast<uint32_t>(t.weight);
    for (size_t x = 0; x < width; ++x) {
      uint32_t rgb = 0;
      for (int lane = 0; lane < 3; ++lane)
        rgb |= ((Lane(a[x], lane) * wa + Lane(b[x], lane) * wb + 32768) >> 16) << (8 * lane);
      Put<Bytes>(dst + x * Bytes, rgb);
    }
  }
}

}  // namespace

void ScalePicture(const uint32_t* source, int sourceWidth, int sourceHeight, const PictureLayout& layout,
                  uint8_t* out, int outputWidth, int outputHeight) {
  Scale<3>(source, sourceWidth, sourceHeight, layout, out, outputWidth, outputHeight,
           static_cast<size_t>(outputWidth) * 3);
}

void ScalePictureXrgb(const uint32_t* source, int sourceWidth, int sourceHeight, const PictureLayout& layout,
                      uint32_t* out, int outputWidth, int outputHeight, size_t pitchBytes) {
  Scale<4>(source, sourceWidth, sourceHeight, layout, reinterpret_cast<uint8_t*>(out), outputWidth, outputHeight,
           pitchBytes);
}

}  // namespace retrace::platform
