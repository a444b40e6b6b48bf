// Scene 3: the point cloud read from the program file, turned and projected.
#pragma once

#include <cstdint>

namespace retrace {

struct Vertex {
  float X;
  float Y;
  float Z;
};

constexpr int VertexCount = 270;
constexpr int DotObjectBytes = VertexCount * 12;
// In front of the cloud at the end of the program's file: "DUCK", the cloud's length and its
// CRC-32, 32 bits little-endian each.
constexpr int TailCheckBytes = 12;
// Records 1..270; record i is DotObject[i - 1].
extern Vertex* DotObject;
extern Vertex* RotatedObject;

extern int16_t DotAngle;
extern int16_t CentreX;
extern int16_t CentreY;
extern int16_t DepthOffset;

// The scene runs while the song position is below this.
constexpr uint16_t DotObjectSceneEnd = 12;

void LoadDotObject();
void RotateDotObject(int16_t angleX, int16_t angleZ, int16_t angleY, int16_t object);
void ProjectDotObject(uint8_t* page);
void EnterDotObjectScene();
void DrawDotObjectFrame();
void AdvanceDotObjectScene();

}  // namespace retrace
