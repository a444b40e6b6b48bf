// ModuleImageLoad fills the pointer fields, builds the PatternTable, decodes the samples in
// place and registers them; ModuleImageRelease gives back what the load took.
//
// Pointer fields are 4 bytes. In a flat 64-bit address space they cannot hold an address, so
// they hold signed offsets from the image's first byte (the PatternTable lies in conventional
// memory too, where such an offset reaches it).
#include "music/module_image.hpp"

#include <cstring>

#include "runtime/heap.hpp"
#include "platform/soundkit.hpp"

namespace retrace {

uint8_t* ModuleImage = nullptr;
size_t ModuleImageSize = 0;

namespace {

namespace L = module_layout;

uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void Write16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void Write32(uint8_t* p, int64_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

void Check(uint16_t code) {
  if (code != soundOk) SoundError(code);
}

// The cursor may only move within the image: an image whose sections do not fit ends the run.
void Need(size_t cursor, size_t bytes, uint16_t code) {
  if (cursor > ModuleImageSize || bytes > ModuleImageSize - cursor) SoundError(code);
}

uint8_t* PatternTableOf(uint8_t* image) {
  int32_t offset = 0;
  for (int i = 3; i >= 0; --i) offset = static_cast<int32_t>(static_cast<uint32_t>(offset) << 8 | image[L::Patterns + i]);
  return image + offset;
}

}  // namespace

void CopyModuleImage() {
  ModuleImageSize = ModuleImageDataSize;
  ModuleImage = static_cast<uint8_t*>(GetMem(ModuleImageSize));
  std::memcpy(ModuleImage, ModuleImageData, ModuleImageSize);
}

void FreeModuleImage() {
  FreeMem(ModuleImage, ModuleImageSize);
  ModuleImage = nullptr;
}

uint8_t* ModuleImageLoad(uint8_t* image, ModulePlayer* player) {
  Need(0, L::HeaderBytes, soundInvalidModule);
  if (std::memcmp(image + L::Signature, "SCRM", 4) != 0) SoundError(soundInvalidModule);
  Write32(image + L::Player, player == &S3mPlayer ? S3mPlayerNumber : 0);
  const uint16_t songLength = Read16(image + L::SongLength);
  const uint16_t instrumentCount = Read16(image + L::InstrumentCount);
  const uint16_t patternCount = Read16(image + L::PatternCount);
  const uint16_t channelCount = Read16(image + L::ChannelCount);
  // The line web reads channel 6, so a module needs at least seven channels.
  if (channelCount < 7 || channelCount > MaxChannels) SoundError(soundInvalidChannels);
  // The order list names patterns by a byte below its markers 254 and 255.
  if (patternCount == 0 || patternCount > 254) SoundError(soundInvalidPatterns);

  size_t cursor = L::HeaderBytes;
  Need(cursor, songLength, soundInvalidOrders);
  Write32(image + L::Orders, static_cast<int64_t>(cursor));
  cursor += songLength;
  Need(cursor, size_t{L::InstrumentBytes} * instrumentCount, soundInvalidInstrument);
  Write32(image + L::Instruments, static_cast<int64_t>(cursor));
  cursor += size_t{L::InstrumentBytes} * instrumentCount;

  void* table = nullptr;
  Check(SoundMemAlloc(static_cast<uint16_t>(4 * patternCount), &table));
  auto* patternTable = static_cast<uint8_t*>(table);
  Write32(image + L::Patterns, patternTable - image);
  for (uint16_t i = 0; i < patternCount; ++i) {
    Need(cursor, 2, soundInvalidPatterns);
    Write32(patternTable + 4 * i, static_cast<int64_t>(cursor));
    const uint16_t length = Read16(image + cursor);
    Need(cursor + 2, length, soundInvalidPatterns);
    cursor += 2 + size_t{length};
  }

  Need(cursor, instrumentCount, soundInvalidInstrument);
  Write32(image + L::Used, static_cast<int64_t>(cursor));
  const uint8_t* used = image + cursor;
  cursor += instrumentCount;

  for (uint16_t i = 0; i < instrumentCount; ++i) {
    uint8_t* record = image + L::HeaderBytes + songLength + size_t{L::InstrumentBytes} * i;
    const uint16_t length = Read16(record + L::SampleLength);
    if (used[i] != 1 || length == 0) {
      Write16(record + L::SampleHandle, 0);
      continue;
    }
    Need(cursor, length, soundInvalidInstrument);
    uint8_t* data = image + cursor;
    Write32(record + L::SampleData, static_cast<int64_t>(cursor));
    cursor += length;
    // Delta decoding: a running byte-wide sum.
    uint8_t previous = 0;
    for (uint16_t k = 0; k < length; ++k) {
      previous = static_cast<uint8_t>(previous + data[k]);
      data[k] = previous;
    }
    uint16_t handle = 0;
    Check(SampleAdd(data, 1, length, Read16(record + L::LoopStart), Read16(record + L::LoopEnd),
                    record[L::DefaultVolume], record[L::Looped], 0, &handle));
    Write16(record + L::SampleHandle, handle);
  }
  return image;
}

void ModuleImageRelease(uint8_t* module) {
  Check(SoundMemFree(PatternTableOf(module)));
  const uint16_t songLength = Read16(module + L::SongLength);
  const uint16_t instrumentCount = Read16(module + L::InstrumentCount);
  for (uint16_t i = 0; i < instrumentCount; ++i) {
    const uint8_t* record = module + L::HeaderBytes + songLength + size_t{L::InstrumentBytes} * i;
    const uint16_t handle = Read16(record + L::SampleHandle);
    if (handle != 0) Check(SampleRemove(handle));
  }
}

}  // namespace retrace
