// How a screen is fitted to an output: a 4:3 picture, letterboxed, with crisp pixels (an
// integer nearest-neighbour enlargement, then a smooth fit). The window's GPU presenter
// computes its layout here and lets the GPU do the filtering; captures and the window's CPU
// presenter use the CPU filter below, which does what the GPU's linear filter does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace retrace::platform {

struct PictureLayout {
  int x = 0, y = 0;           // the picture's rectangle inside the output
  int width = 0, height = 0;
  int factor = 1;             // integer pre-scale of the source, 1 to 8
};

// The largest 4:3 rectangle centred in `outputWidth` × `outputHeight`, and the integer
// enlargement of a screen `sourceHeight` pixels high that reaches at least the rectangle's
// height (for the 8:5 screens of both modes the height is what decides).
PictureLayout LayoutPicture(int outputWidth, int outputHeight, int sourceHeight);

// Draws `source` (0xRRGGBB pixels, row by row) into `out` (RGB, 3 bytes a pixel, row by row,
// `outputWidth` × `outputHeight`): enlarged `layout.factor` times by repeating pixels, then
// filtered bilinearly into the layout's rectangle (texel centres at +0.5, edges clamped,
// 8-bit sub-texel weights). Everything outside the rectangle is black. The rectangle is
// clipped to the output.
void ScalePicture(const uint32_t* source, int sourceWidth, int sourceHeight, const PictureLayout& layout,
                  uint8_t* out, int outputWidth, int outputHeight);

// The same into 32-bit pixels 0x00RRGGBB (in memory: blue, green, red, 0) with rows
// `pitchBytes` apart, as window surfaces hold them.
void ScalePictureXrgb(const uint32_t* source, int sourceWidth, int sourceHeight, const PictureLayout& layout,
                      uint32_t* out, int outputWidth, int outputHeight, size_t pitchBytes);

// The same filter prepared once for one source size and one output, for an output that keeps
// its pixels from one picture to the next (a window surface): the taps along both axes are
// computed when the size changes, the bars are left to the caller, and a draw redoes only
// what depends on the source pixels that changed. The result is the same as ScalePictureXrgb's.
class PictureScaler {
 public:
  // Columns first..last (last < first: none).
  struct Span {
    int first = 0, last = -1;
  };
  struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
  };
  // What changed in the source since the previous draw: row r's changed column spans, in
  // order and apart, are spans[rowStart[r]] up to spans[rowStart[r + 1]].
  struct Changes {
    std::vector<Span> spans;
    std::vector<int> rowStart;  // one more than the source's rows
  };

  // Fits a `sourceWidth` × `sourceHeight` screen into `layout` of an output of the given size.
  // With the arguments of the previous call nothing is done; otherwise the next draw is whole.
  void Prepare(int sourceWidth, int sourceHeight, const PictureLayout& layout, int outputWidth, int outputHeight);

  // Draws into 32-bit pixels 0x00RRGGBB with rows `pitchBytes` apart what depends on
  // `changed` (null: everything). Each run of output rows that was written, as its bounding
  // rectangle, is put in `written`. Outside the layout's rectangle nothing is touched.
  void DrawXrgb(const uint32_t* source, const Changes* changed, uint32_t* out, size_t pitchBytes,
                std::vector<Rect>& written);
  // The same into RGB, 3 bytes a pixel.
  void DrawRgb(const uint32_t* source, const Changes* changed, uint8_t* out, size_t pitchBytes,
               std::vector<Rect>& written);

  // The part of the output the picture covers (clipped to the output).
  Rect Picture() const { return Rect{x0_, y0_, x1_ - x0_, y1_ - y0_}; }

 private:
  struct Tap {
    int first, second, weight;
  };
  template <int Bytes>
  void Draw(const uint32_t* source, const Changes* changed, uint8_t* out, size_t pitch, std::vector<Rect>& written);
  void MapChanges(const Changes* changed);

  int sourceWidth_ = 0, sourceHeight_ = 0, outputWidth_ = 0, outputHeight_ = 0;
  PictureLayout layout_{};
  int x0_ = 0, x1_ = 0, y0_ = 0, y1_ = 0;  // the picture clipped to the output
  bool whole_ = true;                      // the next draw does everything
  std::vector<Tap> columns_, rows_;        // for the clipped output columns and rows
  std::vector<int32_t> sourceColumn_;      // per output column: the source column of its first tap
  std::vector<int32_t> blendedColumns_;    // the output columns that blend two source columns
  std::vector<int32_t> blendedFrom_;       // per output column, and one more: the first of those at or after it
  std::vector<int32_t> runColumn_, runStart_;  // runs of columns on one source column: its column, the run's first
  std::vector<int32_t> runOf_;             // per output column: its run
  bool fillRuns_ = false;                  // columns are filled by runs, not gathered one by one
  bool doubled_ = false;                   // every source pixel is two columns, none blended
  std::vector<Span> reach_;                // per source column: the output columns it reaches
  std::vector<uint32_t> mixed_;            // two source rows blended down, for a blended output row
  std::vector<uint16_t> exact_;            // the same unrounded, 256 × each component
  std::vector<uint32_t> line_;             // one output row in 32-bit pixels, before it is packed
  Changes output_;                         // per source row: its changes as output columns
  std::vector<Span> merged_;               // one output row's columns to draw
};

}  // namespace retrace::platform
