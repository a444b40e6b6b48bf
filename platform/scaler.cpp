#include "platform/scaler.hpp"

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

struct Scratch {
  std::vector<Tap> columns, rows;
  std::vector<uint16_t> across;  // each source row filtered across: 256 × the value
  std::vector<uint8_t> plain;    // the same rows rounded to 8 bits, for output rows on one source row
  std::vector<char> plainDone;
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

void ScalePicture(const uint32_t* source, int sourceWidth, int sourceHeight, const PictureLayout& layout,
                  uint8_t* out, int outputWidth, int outputHeight) {
  std::memset(out, 0, static_cast<size_t>(outputWidth) * static_cast<size_t>(outputHeight) * 3);
  const int x0 = std::max(layout.x, 0), x1 = std::min(layout.x + layout.width, outputWidth);
  const int y0 = std::max(layout.y, 0), y1 = std::min(layout.y + layout.height, outputHeight);
  if (x0 >= x1 || y0 >= y1 || sourceWidth <= 0 || sourceHeight <= 0) return;
  const int factor = std::max(layout.factor, 1);

  thread_local Scratch s;
  AxisTaps(layout.width, sourceWidth, factor, s.columns);
  AxisTaps(layout.height, sourceHeight, factor, s.rows);
  const size_t span = static_cast<size_t>(x1 - x0) * 3;  // bytes of one output row inside the picture
  s.across.resize(span * static_cast<size_t>(sourceHeight));
  s.plain.resize(span * static_cast<size_t>(sourceHeight));
  s.plainDone.assign(static_cast<size_t>(sourceHeight), 0);

  // Across first: every source row filtered to the picture's width, kept at 16 bits so the
  // second pass rounds only once.
  for (int r = 0; r < sourceHeight; ++r) {
    const uint32_t* in = source + static_cast<size_t>(r) * static_cast<size_t>(sourceWidth);
    uint16_t* row = &s.across[span * static_cast<size_t>(r)];
    for (int x = x0; x < x1; ++x) {
      const Tap& t = s.columns[static_cast<size_t>(x - layout.x)];
      const uint32_t a = in[t.first], b = in[t.second];
      const int wa = 256 - t.weight, wb = t.weight;
      for (int c = 0; c < 3; ++c) {
        const int shift = 16 - 8 * c;
        *row++ = static_cast<uint16_t>(static_cast<int>((a >> shift) & 0xFF) * wa +
                                       static_cast<int>((b >> shift) & 0xFF) * wb);
      }
    }
  }

  // Then down: most output rows lie on one source row and are copies of its rounded form.
  for (int y = y0; y < y1; ++y) {
    const Tap& t = s.rows[static_cast<size_t>(y - layout.y)];
    uint8_t* dst = out + (static_cast<size_t>(y) * static_cast<size_t>(outputWidth) + static_cast<size_t>(x0)) * 3;
    const uint16_t* a = &s.across[span * static_cast<size_t>(t.first)];
    if (t.weight == 0) {
      uint8_t* plain = &s.plain[span * static_cast<size_t>(t.first)];
      if (!s.plainDone[static_cast<size_t>(t.first)]) {
        for (size_t i = 0; i < span; ++i) plain[i] = static_cast<uint8_t>((a[i] + 128) >> 8);
        s.plainDone[static_cast<size_t>(t.first)] = 1;
      }
      std::memcpy(dst, plain, span);
      continue;
    }
    const uint16_t* b = &s.across[span * static_cast<size_t>(t.second)];
    const uint32_t wa = static_cast<uint32_t>(256 - t.weight), wb = static_cast<uint32_t>(t.weight);
    for (size_t i = 0; i < span; ++i) dst[i] = static_cast<uint8_t>((a[i] * wa + b[i] * wb + 32768) >> 16);
  }
}

}  // namespace retrace::platform
