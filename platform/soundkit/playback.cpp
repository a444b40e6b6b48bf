// Samples registered with the device, the kit's memory blocks, and the audio the device plays.
#include "platform/soundkit/playback.hpp"

#include <cstring>
#include <map>
#include <mutex>

#include "platform/backend.hpp"
#include "platform/pc.hpp"
#include "platform/soundkit.hpp"
#include "platform/soundkit/kit_state.hpp"

namespace retrace {
namespace kit {
namespace {

struct Sample {
  const uint8_t* data = nullptr;
  uint16_t length = 0;
  uint16_t loopStart = 0;
  uint16_t loopEnd = 0;
  uint8_t volume = 0;
  bool looped = false;
  bool inUse = false;
};

// A mixing device has 256 sample slots; handle h is slot h - 1.
constexpr int SampleSlots = 256;
Sample samples[SampleSlots];

std::mutex blockLock;
std::map<void*, size_t> blocks;

}  // namespace

bool FreeBlock(void* block) {
  std::lock_guard lock(blockLock);
  auto it = blocks.find(block);
  if (it == blocks.end()) return false;
  HeapFreeMem(block, it->second);
  blocks.erase(it);
  return true;
}

void RecordBlock(void* block, size_t size) {
  std::lock_guard lock(blockLock);
  blocks[block] = size;
}

void StopPlayback() {}

void ReleaseSamples() {
  for (Sample& s : samples) s = Sample{};
}

void AudioPull(int16_t* stereo, size_t frames) { std::memset(stereo, 0, frames * 2 * sizeof(int16_t)); }

}  // namespace kit

uint16_t SampleAdd(uint8_t* data, uint16_t type, uint16_t length, uint16_t loopStart, uint16_t loopEnd,
                   uint8_t volume, uint8_t looped, uint8_t copy, uint16_t* handle) {
  platform::CurrentBackend().Trace("SampleAdd " + std::to_string(length));
  if (uint16_t failure = platform::CurrentBackend().InjectedFailure("SampleAdd")) return failure;
  if (!kit::Initialised) return soundNotInitialised;
  if (!handle || (!data && length > 0)) return soundInvalidArguments;
  if (type != 1) return soundInvalidInstrument;
  if (looped && (loopStart >= loopEnd || loopEnd > length)) return soundInvalidInstrument;
  (void)copy;  // the device mixes from the caller's bytes either way; they stay in place
  for (int slot = 0; slot < kit::SampleSlots; ++slot) {
    kit::Sample& s = kit::samples[slot];
    if (s.inUse) continue;
    s = kit::Sample{data, length, loopStart, loopEnd, volume, looped != 0, true};
    *handle = static_cast<uint16_t>(slot + 1);
    return soundOk;
  }
  return soundOutOfHandles;
}

uint16_t SampleRemove(uint16_t handle) {
  platform::CurrentBackend().Trace("SampleRemove " + std::to_string(handle));
  if (uint16_t failure = platform::CurrentBackend().InjectedFailure("SampleRemove")) return failure;
  if (handle == 0 || handle > kit::SampleSlots || !kit::samples[handle - 1].inUse) return soundInvalidHandle;
  kit::samples[handle - 1] = kit::Sample{};
  return soundOk;
}

}  // namespace retrace
