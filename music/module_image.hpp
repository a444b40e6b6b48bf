// The music stored in the program: a ready-made module image, made playable in place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/soundkit.hpp"

namespace retrace {

extern const uint8_t ModuleImageData[];
extern const size_t ModuleImageDataSize;

// The writable copy of the image in conventional memory that the load turns into a module.
extern uint8_t* ModuleImage;
extern size_t ModuleImageSize;

// Number stored in the ModulePlayer field for the S3M player (a 4-byte field cannot hold an
// address in a flat 64-bit space).
constexpr uint32_t S3mPlayerNumber = 1;

void CopyModuleImage();
void FreeModuleImage();
uint8_t* ModuleImageLoad(uint8_t* image, ModulePlayer* player);
void ModuleImageRelease(uint8_t* module);

}  // namespace retrace
