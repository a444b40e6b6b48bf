// icon_builder: the program's icon from the show's own picture (assets/picture/skull.rix).
//
//   icon_builder PICTURE.rix OUTDIR SIZE...      writes OUTDIR/retrace-SIZE.png for each SIZE
//
// The skull is drawn in the show's green ramp (level g of 0..63 is red g/2, green g, blue g/2,
// as the show's palette has it) on a black tile with rounded corners, the show's screen. Each
// icon pixel is the exact area average of the picture's pixels it covers, in linear light, so
// no size is a blurred copy of another; at 48 pixels and below an unsharp mask gives the
// edges back the contrast that averaging takes away, and the skull's top and bottom fall on
// whole pixels. The PNGs are 8-bit RGBA, written without time stamps: the same bytes each run.
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> levels;  // 0..63, row-major
};

struct Failure {
  std::string text;
};

// A ColoRIX "RIX3" image as the picture builder writes it: the magic, width and height
// (16 bits, little-endian), palette type AFh, storage 0, 768 palette bytes, one byte per pixel.
Picture ReadPicture(const char* path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw Failure{std::string(path) + ": cannot open: " + std::strerror(errno)};
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  constexpr size_t header = 10 + 768;
  if (bytes.size() < header || std::memcmp(bytes.data(), "RIX3", 4) != 0)
    throw Failure{std::string(path) + ": not a RIX3 picture"};
  Picture picture;
  picture.width = bytes[4] | (bytes[5] << 8);
  picture.height = bytes[6] | (bytes[7] << 8);
  if (bytes[8] != 0xAF || bytes[9] != 0)
    throw Failure{std::string(path) + ": not a 256-colour RIX3 picture without compression"};
  if (picture.width < 1 || picture.height < 1 ||
      bytes.size() != header + static_cast<size_t>(picture.width) * picture.height)
    throw Failure{std::string(path) + ": the size does not match " + std::to_string(picture.width) + " x " +
                  std::to_string(picture.height) + " pixels"};
  picture.levels.assign(bytes.begin() + header, bytes.end());
  for (uint8_t level : picture.levels)
    if (level > 63) throw Failure{std::string(path) + ": a grey level above 63"};
  return picture;
}

double ToLinear(double srgb) {
  return srgb <= 0.04045 ? srgb / 12.92 : std::pow((srgb + 0.055) / 1.055, 2.4);
}
double ToSrgb(double linear) {
  linear = std::clamp(linear, 0.0, 1.0);
  return linear <= 0.0031308 ? linear * 12.92 : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
}
uint8_t ToByte(double unit) { return static_cast<uint8_t>(std::nearbyint(std::clamp(unit, 0.0, 1.0) * 255)); }

// The bounding box of the picture's lit pixels: [left, right) x [top, bottom).
struct Box {
  int left, top, right, bottom;
};
Box LitBox(const Picture& p) {
  Box box{p.width, p.height, 0, 0};
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x)
      if (p.levels[y * p.width + x] != 0) {
        box.left = std::min(box.left, x);
        box.right = std::max(box.right, x + 1);
        box.top = std::min(box.top, y);
        box.bottom = std::max(box.bottom, y + 1);
      }
  if (box.right == 0) box = {0, 0, p.width, p.height};  // all black: the whole picture
  return box;
}

// Overlap of [a0, a1) and [b0, b1).
double Overlap(double a0, double a1, double b0, double b1) { return std::max(0.0, std::min(a1, b1) - std::max(a0, b0)); }

// How much of pixel (x, y) lies inside a rounded square of `size` with corner radius `radius`,
// from a 16 x 16 grid of samples in the pixel.
double TileCoverage(int x, int y, int size, double radius) {
  constexpr int n = 16;
  int inside = 0;
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      const double sx = x + (i + 0.5) / n, sy = y + (j + 0.5) / n;
      const double cx = std::clamp(sx, radius, size - radius), cy = std::clamp(sy, radius, size - radius);
      if ((sx - cx) * (sx - cx) + (sy - cy) * (sy - cy) <= radius * radius) ++inside;
    }
  return static_cast<double>(inside) / (n * n);
}

std::vector<uint8_t> DrawIcon(const Picture& picture, int size) {
  // The green ramp, in linear light, for each grey level.
  double ramp[64][3];
  for (int g = 0; g < 64; ++g) {
    const int six[3] = {g / 2, g, g / 2};
    for (int k = 0; k < 3; ++k) ramp[g][k] = ToLinear(six[k] / 63.0);
  }

  // The skull fills 7/8 of the tile's height, its top and bottom on whole pixels, centred.
  const Box lit = LitBox(picture);
  const int litWidth = lit.right - lit.left, litHeight = lit.bottom - lit.top;
  int skullHeight = std::max(1, static_cast<int>(std::nearbyint(size * 0.875)));
  if ((size - skullHeight) % 2 != 0) --skullHeight;
  const double scale = static_cast<double>(skullHeight) / litHeight;  // icon pixels per picture pixel
  const double top = (size - skullHeight) / 2.0;
  const double left = (size - litWidth * scale) / 2.0;

  std::vector<double> linear(static_cast<size_t>(size) * size * 3, 0.0);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      // The picture's pixels under icon pixel (x, y), weighted by the area they cover.
      const double u0 = (x - left) / scale + lit.left, u1 = (x + 1 - left) / scale + lit.left;
      const double v0 = (y - top) / scale + lit.top, v1 = (y + 1 - top) / scale + lit.top;
      double sum[3] = {0, 0, 0};
      for (int py = std::max(0, static_cast<int>(std::floor(v0))); py < std::min(picture.height, static_cast<int>(std::ceil(v1))); ++py)
        for (int px = std::max(0, static_cast<int>(std::floor(u0))); px < std::min(picture.width, static_cast<int>(std::ceil(u1))); ++px) {
          const double area = Overlap(u0, u1, px, px + 1) * Overlap(v0, v1, py, py + 1);
          const uint8_t g = picture.levels[py * picture.width + px];
          for (int k = 0; k < 3; ++k) sum[k] += area * ramp[g][k];
        }
      const double pixelArea = (u1 - u0) * (v1 - v0);
      for (int k = 0; k < 3; ++k) linear[(y * size + x) * 3 + k] = sum[k] / pixelArea;
    }

  if (size <= 48) {
    // Unsharp mask: the pixel plus its difference from its 3 x 3 neighbourhood's blur, by more
    // where a picture pixel shrinks most.
    const double amount = size <= 24 ? 1.0 : 0.6;
    const std::vector<double> before = linear;
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x)
        for (int k = 0; k < 3; ++k) {
          double blur = 0;
          for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
              const int sx = std::clamp(x + dx, 0, size - 1), sy = std::clamp(y + dy, 0, size - 1);
              blur += before[(sy * size + sx) * 3 + k] * ((dx == 0 ? 2 : 1) * (dy == 0 ? 2 : 1)) / 16.0;
            }
          const double v = before[(y * size + x) * 3 + k];
          linear[(y * size + x) * 3 + k] = v + amount * (v - blur);
        }
  }

  const double radius = size / 8.0;
  std::vector<uint8_t> rgba(static_cast<size_t>(size) * size * 4);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      uint8_t* out = &rgba[(y * size + x) * 4];
      for (int k = 0; k < 3; ++k) out[k] = ToByte(ToSrgb(linear[(y * size + x) * 3 + k]));
      out[3] = ToByte(TileCoverage(x, y, size, radius));
    }
  return rgba;
}

void WritePng(const std::string& path, const std::vector<uint8_t>& rgba, int size) {
  const std::string part = path + ".part";
  FILE* file = std::fopen(part.c_str(), "wb");
  if (!file) throw Failure{part + ": cannot create: " + std::strerror(errno)};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    std::remove(part.c_str());
    throw Failure{path + ": cannot write the PNG"};
  }
  png_init_io(png, file);
  png_set_compression_level(png, 9);
  png_set_IHDR(png, info, size, size, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
  png_write_info(png, info);
  for (int y = 0; y < size; ++y) png_write_row(png, &rgba[static_cast<size_t>(y) * size * 4]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  const bool closed = std::fclose(file) == 0;
  if (!closed || std::rename(part.c_str(), path.c_str()) != 0) {
    std::remove(part.c_str());
    throw Failure{path + ": cannot write: " + std::strerror(errno)};
  }
}

int ParseSize(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 8 || value > 1024)
    throw Failure{std::string("bad icon size '") + text + "' (8..1024 pixels)"};
  return static_cast<int>(value);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: icon_builder PICTURE.rix OUTDIR SIZE...\n");
    return 2;
  }
  try {
    std::vector<int> sizes;
    for (int i = 3; i < argc; ++i) sizes.push_back(ParseSize(argv[i]));
    const Picture picture = ReadPicture(argv[1]);
    for (int size : sizes)
      WritePng(std::string(argv[2]) + "/retrace-" + std::to_string(size) + ".png", DrawIcon(picture, size), size);
  } catch (const Failure& failure) {
    std::fprintf(stderr, "icon_builder: %s\n", failure.text.c_str());
    return 1;
  }
  return 0;
}
