// The sound kit: setup screen, output devices, module playback, the display-locked frame
// timer and the kit's error exit. Every operation returns a 16-bit code, 0 meaning success.
#pragma once

#include <cstdint>

namespace retrace {

// Result codes and their texts (SoundErrorText).
enum SoundCode : uint16_t {
  soundOk = 0,
  soundUndefined = 1,
  soundOutOfMemory = 2,
  soundHeapCorrupted = 3,
  soundInvalidBlock = 4,
  soundNoDevice = 5,
  soundDeviceFailure = 6,
  soundNotInitialised = 7,
  soundAlreadyInitialised = 8,
  soundInvalidArguments = 9,
  soundTimerFailure = 10,
  soundNotPlaying = 11,
  soundOutOfHandles = 12,
  soundInvalidModule = 13,
  soundInvalidOrders = 14,
  soundInvalidPatterns = 15,
  soundInvalidInstrument = 16,
  soundInvalidChannels = 17,
  soundPlayerFailure = 18,
  soundInvalidHandle = 19,
  soundSongPlaying = 20,
  soundLastCode = 20,
};

const char* SoundErrorText(uint16_t code);

// One channel of the row being heard; Flags is the channel's entry byte in that row.
struct ChannelInfo {
  uint8_t Flags;
  uint8_t Reserved[10];
};
static_assert(sizeof(ChannelInfo) == 11);

constexpr int MaxChannels = 32;

struct PlayerInfo {
  uint16_t Position;
  uint16_t Row;
  ChannelInfo Channels[MaxChannels];
};

// The module layout the S3M player plays (all numbers little-endian). Pointer fields are
// 4 bytes: in a flat address space they hold signed offsets from the module's first byte.
namespace module_layout {
constexpr int HeaderBytes = 105;
constexpr int Signature = 0;
constexpr int Player = 6;
constexpr int Name = 10;
constexpr int SongLength = 42;
constexpr int InstrumentCount = 44;
constexpr int PatternCount = 46;
constexpr int ChannelCount = 48;
constexpr int Flags = 50;
constexpr int GlobalVolume = 52;
constexpr int InitialSpeed = 53;
constexpr int InitialTempo = 54;
constexpr int ChannelPanning = 57;
constexpr int Orders = 89;
constexpr int Instruments = 93;
constexpr int Patterns = 97;
constexpr int Used = 101;
constexpr int InstrumentBytes = 64;
constexpr int SampleFileName = 0;
constexpr int SampleName = 13;
constexpr int SampleData = 45;
constexpr int SampleLength = 49;
constexpr int LoopStart = 51;
constexpr int LoopEnd = 53;
constexpr int Looped = 55;
constexpr int DefaultVolume = 56;
constexpr int C2Rate = 57;
constexpr int SampleHandle = 62;
}  // namespace module_layout

// The kit's module players; the show plays S3M modules.
struct ModulePlayer {
  const char* Name;
};
extern ModulePlayer S3mPlayer;

using SyncCallback = void (*)();

// Expanded memory off (1) or allowed (0); set after SoundSetDefaults.
extern uint16_t SoundNoEms;

uint16_t SyncMeasureRate(uint16_t* rate);
uint16_t SoundSetDefaults();
uint16_t SoundConfigure();  // nonzero when the choices were confirmed, 0 when left with Esc
uint16_t SoundInit();
uint16_t SoundClose();

uint16_t SoundMemAlloc(uint16_t size, void** block);
uint16_t SoundMemFree(void* block);

uint16_t SampleAdd(uint8_t* data, uint16_t type, uint16_t length, uint16_t loopStart, uint16_t loopEnd,
                   uint8_t volume, uint8_t looped, uint8_t copy, uint16_t* handle);
uint16_t SampleRemove(uint16_t handle);

uint16_t SongPlay(uint8_t* module, uint16_t extraChannels);
uint16_t SongStop(uint8_t* module);
uint16_t SongInfo(PlayerInfo** info);

uint16_t SyncStart(uint16_t rate, SyncCallback first, SyncCallback second, SyncCallback third);
uint16_t SyncStop();

// Closes the kit, sets text mode, prints "Sound Error: " with the code's text and ends the run.
[[noreturn]] void SoundError(uint16_t code);

}  // namespace retrace
