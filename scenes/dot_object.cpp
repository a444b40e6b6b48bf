// Scene 3: 270 points read from the end of the program's own file, turned about three axes
// and projected, each drawn as a short diagonal smear of glow dots.
#include "scenes/dot_object.hpp"

#include <cmath>
#include <cstring>
#include <string>

#include "platform/pc.hpp"
#include "render/glow.hpp"
#include "render/pages.hpp"
#include "render/tables.hpp"
#include "scenes/scene.hpp"

namespace retrace {

Vertex* DotObject = nullptr;
Vertex* RotatedObject = nullptr;
int16_t DotAngle = 1;
int16_t CentreX = 200;
int16_t CentreY = 120;
int16_t DepthOffset = -400;

namespace {

// Far beyond any coordinate of the stored object (at most about 105 after the division).
constexpr float CoordinateLimit = 1000.0f;

float ReadFloat(const uint8_t* p) {
  const uint32_t bits = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                        static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}

// CRC-32 as zlib computes it (reflected, polynomial EDB88320h).
uint32_t TailChecksum(const uint8_t* bytes, int count) {
  uint32_t crc = 0xFFFFFFFFu;
  for (int i = 0; i < count; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

uint32_t ReadWord(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The three glow dots of a vertex, at (-1, -1), (1, 1) and (0, 0) from `centre`, when all
// three lie on the page: their 15 subtractions of 5 taken together, pixel by pixel (wrapping
// subtractions give the same result in any order), so that no pixel is read back just after
// it was written.
inline void SmearAt(uint8_t* centre) {
  uint8_t* above2 = centre - 2 * PageWidth;
  uint8_t* above = centre - PageWidth;
  uint8_t* below = centre + PageWidth;
  uint8_t* below2 = centre + 2 * PageWidth;
  above2[-1] = static_cast<uint8_t>(above2[-1] - 5);
  above[-2] = static_cast<uint8_t>(above[-2] - 5);
  above[-1] = static_cast<uint8_t>(above[-1] - 5);
  above[0] = static_cast<uint8_t>(above[0] - 10);
  centre[-1] = static_cast<uint8_t>(centre[-1] - 10);
  centre[0] = static_cast<uint8_t>(centre[0] - 5);
  centre[1] = static_cast<uint8_t>(centre[1] - 10);
  below[0] = static_cast<uint8_t>(below[0] - 10);
  below[1] = static_cast<uint8_t>(below[1] - 5);
  below[2] = static_cast<uint8_t>(below[2] - 5);
  below2[1] = static_cast<uint8_t>(below2[1] - 5);
}

}  // namespace

void LoadDotObject() {
  // What cannot be read stays at the origin, and the run goes on; the problem is reported.
  std::memset(DotObject, 0, DotObjectBytes);
  const int16_t file = OpenProgramFile();
  if (file < 0) {
    ReportProblem("point cloud: tail missing (the program's file cannot be opened)");
    return;
  }
  // The cloud's check in front of it, when the file is long enough to hold one.
  uint8_t stored[TailCheckBytes + DotObjectBytes];
  uint32_t size = 0;
  const bool sized = FileSize(file, size);
  const uint32_t wanted = sized && size >= TailCheckBytes + DotObjectBytes ? TailCheckBytes + DotObjectBytes
                                                                         : DotObjectBytes;
  uint8_t* const tail = stored + TailCheckBytes;
  const bool read = sized && size >= DotObjectBytes && FileSeek(file, size - wanted) &&
                    FileRead(file, tail + DotObjectBytes - wanted, static_cast<uint16_t>(wanted)) == wanted;
  FileClose(file);
  if (sized && size < DotObjectBytes) {
    ReportProblem("point cloud: too short (the program's file has " + std::to_string(size) + " bytes, the cloud " +
                  std::to_string(DotObjectBytes) + ")");
    return;
  }
  if (!read) {
    ReportProblem("point cloud: tail missing (the program's file cannot be read)");
    return;
  }
  // The tail as a whole: a file cut short or lengthened, or bytes changed in the cloud, show
  // here even where every value still looks like a coordinate.
  const bool intact = wanted == TailCheckBytes + DotObjectBytes && std::memcmp(stored, "DUCK", 4) == 0 &&
                      ReadWord(stored + 4) == DotObjectBytes && ReadWord(stored + 8) == TailChecksum(tail, DotObjectBytes);
  // Every vertex is kept as stored. One that is not a number or lies far outside the object
  // falls off the page or is skipped by the projection, by itself.
  int outOfRange = 0;
  for (int k = 0; k < VertexCount; ++k) {
    float* c = &DotObject[k].X;
    bool bad = false;
    for (int j = 0; j < 3; ++j) {
      const long double quotient = static_cast<long double>(ReadFloat(tail + 12 * k + 4 * j)) / 20.5L;
      c[j] = static_cast<float>(quotient);
      if (!(std::fabs(c[j]) <= CoordinateLimit)) bad = true;
    }
    if (bad) ++outOfRange;
  }
  if (!intact)
    ReportProblem("point cloud: damaged (the end of the program's file does not hold the cloud as built: its "
                  "length or checksum differs)");
  else if (outOfRange > 0)
    ReportProblem("point cloud: values out of range (" + std::to_string(outOfRange) + " of " +
                  std::to_string(VertexCount) + " vertices)");
}

void RotateDotObject(int16_t angleX, int16_t angleZ, int16_t angleY, int16_t object) {
  const Vertex* source = DotObject + (object - 1) * VertexCount;
  for (int i = 0; i < VertexCount; ++i) {
    const Vertex& v = source[i];
    Vertex& r = RotatedObject[i];
    long double s = SineTable[angleX], c = CosineTable[angleX];
    const float y1 = static_cast<float>(c * v.Y - s * v.Z);
    const float z1 = static_cast<float>(s * v.Y + c * v.Z);
    r = Vertex{v.X, y1, z1};
    if (angleZ > 0) {
      s = SineTable[angleZ];
      c = CosineTable[angleZ];
      const float x2 = static_cast<float>(c * r.X - s * r.Y);
      const float y2 = static_cast<float>(s * r.X + c * r.Y);
      r = Vertex{x2, y2, r.Z};
    }
    if (angleY > 0) {
      s = SineTable[angleY];
      c = CosineTable[angleY];
      const float x3 = static_cast<float>(c * r.X + s * r.Z);
      const float z3 = static_cast<float>(-s * r.X + c * r.Z);
      r = Vertex{x3, r.Y, z3};
    }
  }
}

void ProjectDotObject(uint8_t* page) {
  for (int i = 2; i <= VertexCount - 1; ++i) {
    const Vertex& v = RotatedObject[i - 1];
    const double depthReal = std::nearbyint(static_cast<double>(DepthOffset) + static_cast<double>(v.Z));
    const double pxReal = std::nearbyint(256.0 * static_cast<double>(v.X));
    const double pyReal = std::nearbyint(256.0 * static_cast<double>(v.Y));
    // A depth of zero cannot be projected, and a projection that does not fit 32 bits would
    // overflow: such a vertex is skipped.
    // (Written so that a coordinate that is not a number is skipped too.)
    if (!(std::fabs(depthReal) >= 1.0 && std::fabs(depthReal) <= 32767.0) || !(std::fabs(pxReal) <= 2147483647.0) ||
        !(std::fabs(pyReal) <= 2147483647.0))
      continue;
    const int16_t depth = static_cast<int16_t>(depthReal);
    const int32_t px = static_cast<int32_t>(pxReal), py = static_cast<int32_t>(pyReal);
    const int16_t sx = static_cast<int16_t>(CentreX + static_cast<int16_t>(px / depth));
    const int16_t sy = static_cast<int16_t>(CentreY + static_cast<int16_t>(py / depth));
    if (sx >= 2 && sx <= 317 && sy >= 2 && sy <= 197) {
      SmearAt(page + sy * 320 + sx);
      continue;
    }
    GlowDot(static_cast<int16_t>(sx - 1), static_cast<int16_t>(sy - 1), page);
    GlowDot(static_cast<int16_t>(sx + 1), static_cast<int16_t>(sy + 1), page);
    GlowDot(sx, sy, page);
  }
}

void EnterDotObjectScene() {
  SetPaletteScaled(63, Palette);
  CaptionStep = 1;
  LastPosition = 8;
  DotAngle = 1;
  CentreX = 200;
  CentreY = 120;
  DepthOffset = -400;
}

void DrawDotObjectFrame() {
  CopyPage(BackdropPage, WorkPage);
  RotateDotObject(DotAngle, DotAngle, DotAngle, 1);
  ProjectDotObject(WorkPage);
  DrawCaption(static_cast<int16_t>(CaptionStep + 6), 0, static_cast<int16_t>(20 * CaptionStep));
}

void AdvanceDotObjectScene() { DotAngle = DotAngle >= 360 ? 1 : static_cast<int16_t>(DotAngle + 1); }

}  // namespace retrace
