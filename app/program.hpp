// The program run: start-up, the scenes, shutdown and the credits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace retrace {

void ProgramMain();
void ShowCredits();
// Start-up: the line web, the two vertex buffers and the pages obtained, the point cloud
// read, the sine tables built.
void ObtainBuffers();
// Before the scenes: the wobble table, the backdrop, the line web's first state.
void PrepareScenes();
// Shutdown: the pages and buffers given back, in order.
void ReleaseBuffers();

}  // namespace retrace
