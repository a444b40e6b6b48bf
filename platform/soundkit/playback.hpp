// The kit's sample registry, memory blocks and module playback.
#pragma once

#include <cstddef>
#include <cstdint>

namespace retrace::kit {

// Gives back a block from SoundMemAlloc; false when it is not one.
bool FreeBlock(void* block);
void RecordBlock(void* block, size_t size);
void StopPlayback();
// The device is about to open: its frames are counted from 0 again.
void ResetOutputCount();
void ReleaseSamples();

}  // namespace retrace::kit
