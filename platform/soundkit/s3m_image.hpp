// Standard S3M byte image built from a loaded module, and checks of its packed pattern blocks.
//
// The module is described by spans into memory the caller owns; nothing here keeps a pointer
// after a call returns. Every read stays inside the given spans whatever their bytes hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace retrace::kit {

// Result codes (0 = success). Each has a short text, see S3mErrorText.
inline constexpr std::uint16_t kS3mOk = 0;
inline constexpr std::uint16_t kS3mBadChannelCount = 1;    // ChannelCount outside 1..32
inline constexpr std::uint16_t kS3mBadSongSettings = 2;    // speed 0, global volume > 64, panning outside -64..64
inline constexpr std::uint16_t kS3mBadOrderList = 3;       // empty, entry not a pattern/254/255, nothing to play
inline constexpr std::uint16_t kS3mBadInstrument = 4;      // record, loop, volume or C2 rate invalid
inline constexpr std::uint16_t kS3mBadPatternLength = 5;   // length word missing or beyond the block's span
inline constexpr std::uint16_t kS3mBadPatternRows = 6;     // fewer than 64 complete rows in the data bytes
inline constexpr std::uint16_t kS3mBadPatternEntry = 7;    // an entry's bytes run past the data bytes
inline constexpr std::uint16_t kS3mBadPatternChannel = 8;  // entry channel number >= ChannelCount
inline constexpr std::uint16_t kS3mTooLarge = 9;           // counts or sizes beyond what an S3M file holds

// Short text for a code above; "Unknown module error" for others.
std::string_view S3mErrorText(std::uint16_t code);

// Limits of the S3M files written here (both players in use load these).
inline constexpr std::size_t kS3mMaxOrders = 254;  // libxmp refuses 255 and 256
inline constexpr std::size_t kS3mMaxInstruments = 99;
inline constexpr std::size_t kS3mMaxPatterns = 254;  // order bytes 254 and 255 are markers
inline constexpr std::size_t kS3mMaxChannels = 32;
inline constexpr std::size_t kInstrumentRecordSize = 64;
inline constexpr std::size_t kRowsPerPattern = 64;

// Field offsets inside a 64-byte instrument record.
inline constexpr std::size_t kRecFileName = 0;        // 13 bytes, zero-terminated
inline constexpr std::size_t kRecSampleName = 13;     // 32 bytes, zero-filled
inline constexpr std::size_t kRecSampleLength = 49;   // u16
inline constexpr std::size_t kRecLoopStart = 51;      // u16
inline constexpr std::size_t kRecLoopEnd = 53;        // u16, exclusive
inline constexpr std::size_t kRecLooped = 55;         // u8, 0 or 1
inline constexpr std::size_t kRecDefaultVolume = 56;  // u8, 0..63
inline constexpr std::size_t kRecC2Rate = 57;         // u32

struct InstrumentView {
  std::span<const std::uint8_t> record;  // the 64-byte instrument record
  std::span<const std::uint8_t> sample;  // decoded 8-bit unsigned sample bytes; empty = not registered
};

struct ModuleView {
  std::span<const std::uint8_t> name;  // module name bytes; read up to the first 0, at most 27 kept
  std::uint16_t flags = 0;             // bit 4: pitch held within the Amiga period range
  std::uint8_t globalVolume = 64;      // 0..64
  std::uint8_t initialSpeed = 6;       // ticks per row, 1..255
  std::uint8_t initialTempo = 125;     // 32 or less plays as 125
  std::uint16_t channelCount = 0;      // 1..32
  std::span<const std::int8_t> channelPanning;  // at least channelCount values, -64 left .. +64 right
  std::span<const std::uint8_t> orders;         // pattern number per song position, 254 skip, 255 end
  std::span<const InstrumentView> instruments;  // instrument 1 is element 0
  // Per pattern, the bytes from its length word on (may extend past the block). An empty span
  // stands for a pattern that is not there: it plays as 64 empty rows.
  std::span<const std::span<const std::uint8_t>> patterns;
};

// Checks a pattern block: a u16 length L, then L data bytes holding exactly 64 complete rows
// (bytes after the 64th row are ignored), each entry's bytes inside the data, channel numbers
// below channelCount. On success, *rowBytes (when given) is the number of bytes the 64 rows take.
std::uint16_t CheckPatternBlock(std::span<const std::uint8_t> block, std::uint16_t channelCount,
                                std::size_t* rowBytes = nullptr);

// Validates the module and writes a standard S3M file image into out (cleared on failure).
//
// Mapping choices:
// - Panning p maps to the nibble floor(((p + 64) * 15 + 63) / 128): -64 -> 0, centre 0 -> 7,
//   +64 -> 15 (nearest nibble, ties to the left).
// - Header tempo 32 or less is written as 125, which is how the module's player takes it.
// - Instrument bytes 0, above the instrument count or 128 and above are written as 0 (instrument
//   unchanged); volume bytes above 63 as 63 (64 plays as 63); commands above 26 as 0 (none).
// - DefaultVolume above 63, C2 rate 0 or above 65535, Looped other than 0/1 are rejected, not
//   clamped. An instrument with an empty sample span gets a sample header of length 0 (silent);
//   with a sample, SampleLength must fit in the span and a looped one needs
//   LoopStart < LoopEnd == SampleLength.
// - The order list is padded with one 255 to an even length, as S3M files have it; the song must
//   reach a pattern before its first 255 (or its end), else playback would never advance.
// - The file reads as Scream Tracker 3.20 saved with a mixing driver (version 1320h, ultra-click
//   16, GUS address 1 on used samples), so libopenmpt keeps its ST3 rules. In that mode it reads
//   a header speed of 255 as 6.
std::uint16_t BuildS3mImage(const ModuleView& module, std::vector<std::uint8_t>& out);

// For a block that passed CheckPatternBlock: per row and channel the EntryFlags byte, 0 when the
// row has no entry for that channel (the last entry wins when a row names a channel twice).
// Leaves flags all 0 when the block does not pass.
void PatternFlags(std::span<const std::uint8_t> block, std::uint16_t channelCount,
                  std::uint8_t flags[kRowsPerPattern][kS3mMaxChannels]);

}  // namespace retrace::kit
