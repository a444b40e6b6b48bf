/*
 * Turns a module described by borrowed spans into one contiguous S3M file image, and walks packed
 * pattern blocks to check them or extract their flag bytes. BuildS3mImage validates everything
 * first, keeping sample shapes and pattern row sizes, then writes header, orders, pointer tables,
 * sample headers, patterns and sample bytes in file order. Pointer slots are reserved as zeros and
 * patched once the data's position is known. The writing helpers do no checks of their own, so
 * they depend on the validation pass having run.
 */
#include "platform/soundkit/s3m_image.hpp"

#include <algorithm>
#include <cstring>

namespace retrace::kit {

namespace {

constexpr std::size_t kHeaderSize = 0x60;
constexpr std::size_t kSampleHeaderSize = 0x50;
constexpr std::size_t kPanTableSize = 32;
// A parapointer is a file offset divided by 16, so 16 bits cover 65536 * 16 bytes.
constexpr std::size_t kParaLimit16 = std::size_t{1} << 20;  // 16-bit parapointers reach 1 MiB
constexpr std::size_t kParaLimit24 = std::size_t{1} << 28;  // 24-bit sample parapointer
constexpr std::uint16_t kTrackerVersion = 0x1320;
constexpr std::uint8_t kMasterVolume = 48;  // the usual S3M master volume
constexpr std::uint8_t kStereo = 0x80;
constexpr std::uint8_t kUltraClick = 16;
constexpr std::uint8_t kPanTablePresent = 252;
constexpr std::uint8_t kChannelUnused = 255;
constexpr std::uint16_t kAmigaLimits = 16;

// The low five bits give channel 0 to 31, and the upper three say which fields follow. A byte of 0
// ends the row instead.
constexpr std::uint8_t kEntryChannel = 0x1F;
constexpr std::uint8_t kEntryNote = 0x20;
constexpr std::uint8_t kEntryVolume = 0x40;
constexpr std::uint8_t kEntryCommand = 0x80;

// Little-endian read without a bounds check; the caller must know that at + 1 lies inside the
// span.
std::uint16_t Get16(std::span<const std::uint8_t> s, std::size_t at) {
  return static_cast<std::uint16_t>(s[at] | (s[at + 1] << 8));
}

std::uint32_t Get32(std::span<const std::uint8_t> s, std::size_t at) {
  return static_cast<std::uint32_t>(s[at]) | (static_cast<std::uint32_t>(s[at + 1]) << 8) |
         (static_cast<std::uint32_t>(s[at + 2]) << 16) | (static_cast<std::uint32_t>(s[at + 3]) << 24);
}

// Overwrites bytes that must already exist, and silently drops bits above 16, so callers check the
// range beforehand.
void Put16(std::vector<std::uint8_t>& out, std::size_t at, std::size_t v) {
  out[at] = static_cast<std::uint8_t>(v & 0xFF);
  out[at + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
}

void Put32(std::vector<std::uint8_t>& out, std::size_t at, std::size_t v) {
  Put16(out, at, v & 0xFFFF);
  Put16(out, at + 2, (v >> 16) & 0xFFFF);
}

// Copies text up to its first 0 (at most max bytes); the destination is already zero.
void PutText(std::vector<std::uint8_t>& out, std::size_t at, std::span<const std::uint8_t> text,
             std::size_t max) {
  for (std::size_t i = 0; i < text.size() && i < max && text[i] != 0; ++i) out[at + i] = text[i];
}

// Zero-fills up to the next multiple of 16 and leaves an aligned size alone: 97 becomes 112, 112
// stays 112.
void AlignTo16(std::vector<std::uint8_t>& out) { out.resize((out.size() + 15) & ~std::size_t{15}); }

// Size including the flag byte itself. 0xE2 is channel 2 with note, volume and command: 1 + 2 + 1
// + 2 = 6 bytes.
std::size_t EntrySize(std::uint8_t flags) {
  return 1 + ((flags & kEntryNote) ? 2 : 0) + ((flags & kEntryVolume) ? 1 : 0) +
         ((flags & kEntryCommand) ? 2 : 0);
}

// Needs pan within -64..64 for the result to fit four bits. Adding 63 rather than 64 sends a tie
// down: pan 0 is 7.5 and gives 7, while pan 4 gives 1083 / 128 = 8.
std::uint8_t PanNibble(std::int8_t pan) {
  return static_cast<std::uint8_t>(((pan + 64) * 15 + 63) / 128);
}

// What CheckInstrument learned about a sample, kept so that the writing pass need not judge the
// record again.
struct SampleShape {
  std::size_t length = 0;  // bytes written; 0 = silent
  bool looped = false;
};

std::uint16_t CheckInstrument(const InstrumentView& ins, SampleShape& shape) {
  if (ins.record.size() < kInstrumentRecordSize) return kS3mBadInstrument;
  const auto& r = ins.record;
  const std::uint8_t looped = r[kRecLooped];
  const std::uint32_t c2 = Get32(r, kRecC2Rate);
  if (looped > 1 || r[kRecDefaultVolume] > 63 || c2 == 0 || c2 > 0xFFFF) return kS3mBadInstrument;
  shape = {};
  // Without sample bytes the length and loop fields are not examined, so stale values there do not
  // reject the module.
  if (ins.sample.empty()) return kS3mOk;
  const std::size_t length = Get16(r, kRecSampleLength);
  if (length > ins.sample.size()) return kS3mBadInstrument;
  if (looped == 1) {
    const std::size_t start = Get16(r, kRecLoopStart);
    const std::size_t end = Get16(r, kRecLoopEnd);
    if (!(start < end && end == length)) return kS3mBadInstrument;
  }
  shape.length = length;
  shape.looped = looped == 1 && length > 0;
  return kS3mOk;
}

// Expects patternCount to be at most 254, so that 254 and 255 cannot also be pattern numbers. With
// one pattern, {254, 0, 255} passes, but {255, 0} fails because its pattern comes after the end.
// Entries behind the first 255 must still be valid, as they are written out too.
std::uint16_t CheckOrders(std::span<const std::uint8_t> orders, std::size_t patternCount) {
  if (orders.empty()) return kS3mBadOrderList;
  if (orders.size() > kS3mMaxOrders) return kS3mTooLarge;
  bool reachesPattern = false;
  bool ended = false;
  for (std::uint8_t o : orders) {
    if (o != 254 && o != 255 && o >= patternCount) return kS3mBadOrderList;
    if (o == 255) ended = true;
    if (!ended && o < patternCount) reachesPattern = true;
  }
  return reachesPattern ? kS3mOk : kS3mBadOrderList;
}

// Appends the 64 rows of a checked block as an S3M packed pattern, normalising the bytes
// whose meaning the module's player and S3M players could differ on.
void AppendPattern(std::span<const std::uint8_t> rows, std::size_t instrumentCount,
                   std::vector<std::uint8_t>& out) {
  // The length word counts itself, so 64 empty rows give 66. It can be written ahead because the
  // loop emits one byte for every byte read; replacing bad values by 0 instead of dropping them
  // keeps it true.
  const std::size_t start = out.size();
  out.resize(start + 2);
  Put16(out, start, 2 + rows.size());
  std::size_t i = 0;
  while (i < rows.size()) {
    const std::uint8_t f = rows[i++];
    out.push_back(f);
    if (f == 0) continue;
    // The field reads are unchecked here and in the branches below: rows must be exactly the bytes
    // CheckPatternBlock measured. Fields come in the order note, instrument, volume, command,
    // parameter.
    if (f & kEntryNote) {
      out.push_back(rows[i]);
      const std::uint8_t ins = rows[i + 1];
      out.push_back(ins >= 1 && ins <= instrumentCount ? ins : 0);
      i += 2;
    }
    if (f & kEntryVolume) {
      out.push_back(std::min<std::uint8_t>(rows[i], 63));
      i += 1;
    }
    if (f & kEntryCommand) {
      out.push_back(rows[i] <= 26 ? rows[i] : 0);
      out.push_back(rows[i + 1]);
      i += 2;
    }
  }
}

}  // namespace

std::string_view S3mErrorText(std::uint16_t code) {
  switch (code) {
    case kS3mOk: return "OK";
    case kS3mBadChannelCount: return "Invalid channel count in module";
    case kS3mBadSongSettings: return "Invalid song settings in module";
    case kS3mBadOrderList: return "Invalid order list in module";
    case kS3mBadInstrument: return "Invalid instrument in module";
    case kS3mBadPatternLength: return "Invalid pattern length in module";
    case kS3mBadPatternRows: return "Invalid pattern data in module";
    case kS3mBadPatternEntry: return "Truncated pattern entry in module";
    case kS3mBadPatternChannel: return "Invalid pattern channel in module";
    case kS3mTooLarge: return "Module too large";
    default: return "Unknown module error";
  }
}

std::uint16_t CheckPatternBlock(std::span<const std::uint8_t> block, std::uint16_t channelCount,
                                std::size_t* rowBytes) {
  if (channelCount < 1 || channelCount > kS3mMaxChannels) return kS3mBadChannelCount;
  if (block.size() < 2) return kS3mBadPatternLength;
  const std::size_t length = Get16(block, 0);
  if (length > block.size() - 2) return kS3mBadPatternLength;
  const auto data = block.subspan(2, length);
  std::size_t i = 0;
  for (std::size_t row = 0; row < kRowsPerPattern; ++row) {
    for (;;) {
      if (i >= data.size()) return kS3mBadPatternRows;
      const std::uint8_t f = data[i];
      if (f == 0) {
        ++i;
        break;
      }
      if ((f & kEntryChannel) >= channelCount) return kS3mBadPatternChannel;
      const std::size_t size = EntrySize(f);
      // Compared against the remaining bytes; i is below data.size() here, so the subtraction
      // cannot wrap.
      if (size > data.size() - i) return kS3mBadPatternEntry;
      i += size;
    }
  }
  if (rowBytes) *rowBytes = i;
  return kS3mOk;
}

void PatternFlags(std::span<const std::uint8_t> block, std::uint16_t channelCount,
                  std::uint8_t flags[kRowsPerPattern][kS3mMaxChannels]) {
  for (std::size_t r = 0; r < kRowsPerPattern; ++r)
    for (std::size_t c = 0; c < kS3mMaxChannels; ++c) flags[r][c] = 0;
  std::size_t rowBytes = 0;
  if (CheckPatternBlock(block, channelCount, &rowBytes) != kS3mOk) return;
  // Cut to the measured rows, whose last byte is the 0 ending row 64. The walk below can therefore
  // test data[i] without a bounds check.
  const auto data = block.subspan(2, rowBytes);
  std::size_t i = 0;
  for (std::size_t row = 0; row < kRowsPerPattern; ++row) {
    while (data[i] != 0) {
      flags[row][data[i] & kEntryChannel] = data[i];
      i += EntrySize(data[i]);
    }
    ++i;
  }
}

std::uint16_t BuildS3mImage(const ModuleView& m, std::vector<std::uint8_t>& out) {
  // Emptied before any check, and refilled at the very end from a separate buffer, so an error
  // return leaves it empty. The module's spans must not point into out.
  out.clear();
  const std::size_t channels = m.channelCount;
  if (channels < 1 || channels > kS3mMaxChannels) return kS3mBadChannelCount;
  if (m.initialSpeed == 0 || m.globalVolume > 64 || m.channelPanning.size() < channels)
    return kS3mBadSongSettings;
  for (std::size_t c = 0; c < channels; ++c)
    if (m.channelPanning[c] < -64 || m.channelPanning[c] > 64) return kS3mBadSongSettings;
  // Must precede CheckOrders, which relies on the pattern limit to keep the two marker values
  // apart from pattern numbers.
  if (m.instruments.size() > kS3mMaxInstruments || m.patterns.size() > kS3mMaxPatterns)
    return kS3mTooLarge;
  if (const auto e = CheckOrders(m.orders, m.patterns.size()); e != kS3mOk) return e;

  std::vector<SampleShape> shapes(m.instruments.size());
  for (std::size_t i = 0; i < m.instruments.size(); ++i)
    if (const auto e = CheckInstrument(m.instruments[i], shapes[i]); e != kS3mOk) return e;

  std::vector<std::size_t> rowBytes(m.patterns.size(), 0);
  for (std::size_t p = 0; p < m.patterns.size(); ++p) {
    if (m.patterns[p].empty()) continue;  // absent: written as 64 empty rows
    if (const auto e = CheckPatternBlock(m.patterns[p], m.channelCount, &rowBytes[p]); e != kS3mOk)
      return e;
    // The stored length word includes its own two bytes, so rows may take at most 65533 bytes.
    if (2 + rowBytes[p] > 0xFFFF) return kS3mTooLarge;
  }

  // Counts the padding byte appended below: 3 orders are stored as 4. The limit of 254 is even, so
  // padding cannot exceed it.
  const std::size_t orderCount = m.orders.size() + (m.orders.size() & 1);
  const std::size_t insCount = m.instruments.size();
  const std::size_t patCount = m.patterns.size();

  std::vector<std::uint8_t> img(kHeaderSize, 0);
  // 27 characters leave the last byte of the 28-byte field as the terminating zero.
  PutText(img, 0x00, m.name, 27);
  img[0x1C] = 0x1A;
  img[0x1D] = 16;
  Put16(img, 0x20, orderCount);
  Put16(img, 0x22, insCount);
  Put16(img, 0x24, patCount);
  // This bit has the same value in the module's flags and in the S3M header; the module's other
  // flags are not carried over.
  Put16(img, 0x26, (m.flags & kAmigaLimits) ? kAmigaLimits : 0);
  Put16(img, 0x28, kTrackerVersion);
  Put16(img, 0x2A, 2);  // unsigned samples
  std::memcpy(&img[0x2C], "SCRM", 4);
  img[0x30] = m.globalVolume;
  img[0x31] = m.initialSpeed;
  img[0x32] = m.initialTempo <= 32 ? 125 : m.initialTempo;
  img[0x33] = kStereo | kMasterVolume;
  img[0x34] = kUltraClick;
  img[0x35] = kPanTablePresent;
  // Channels 0, 1, 2, 3 get types 0, 8, 1, 9, and channel 16 starts again at 0.
  for (std::size_t c = 0; c < kS3mMaxChannels; ++c) {
    // Alternate left and right channel types; the pan table sets the real position.
    img[0x40 + c] = c < channels ? static_cast<std::uint8_t>((c & 1) * 8 + (c / 2) % 8) : kChannelUnused;
  }

  img.insert(img.end(), m.orders.begin(), m.orders.end());
  if (m.orders.size() & 1) img.push_back(255);
  // Remember where the pointer tables start; their entries stay 0 until the headers and patterns
  // have been placed.
  const std::size_t insPointers = img.size();
  img.resize(img.size() + 2 * insCount);
  const std::size_t patPointers = img.size();
  img.resize(img.size() + 2 * patCount);
  const std::size_t panTable = img.size();
  img.resize(img.size() + kPanTableSize, 0);
  // Bit 0x20 marks the entry as set; entries of unused channels stay 0.
  for (std::size_t c = 0; c < channels; ++c)
    img[panTable + c] = static_cast<std::uint8_t>(0x20 | PanNibble(m.channelPanning[c]));

  // Parapointers lose the low four bits of an offset. One alignment serves all the sample headers,
  // since 0x50 is itself a multiple of 16.
  AlignTo16(img);
  std::vector<std::size_t> sampleHeaders(insCount);
  for (std::size_t i = 0; i < insCount; ++i) {
    const auto& r = m.instruments[i].record;
    const std::size_t at = img.size();
    sampleHeaders[i] = at;
    img.resize(at + kSampleHeaderSize, 0);
    Put16(img, insPointers + 2 * i, at / 16);
    img[at + 0x00] = 1;
    // Twelve characters at most: a thirteenth would land on offset 0x0D, the high byte of the
    // sample's parapointer.
    PutText(img, at + 0x01, r.subspan(kRecFileName, 13), 12);
    Put32(img, at + 0x10, shapes[i].length);
    if (shapes[i].looped) {
      Put32(img, at + 0x14, Get16(r, kRecLoopStart));
      Put32(img, at + 0x18, Get16(r, kRecLoopEnd));
    }
    img[at + 0x1C] = r[kRecDefaultVolume];
    img[at + 0x1F] = shapes[i].looped ? 1 : 0;
    Put32(img, at + 0x20, Get32(r, kRecC2Rate));
    // A used sample slot carries GUS address 1, as files saved with a mixing (Sound Blaster)
    // driver have it; players take a file without any for a non-ST3 one.
    if (shapes[i].length > 0) Put16(img, at + 0x28, 1);
    PutText(img, at + 0x30, r.subspan(kRecSampleName, 32), 27);
    std::memcpy(&img[at + 0x4C], "SCRS", 4);
  }

  static constexpr std::uint8_t kEmptyRows[kRowsPerPattern] = {};
  for (std::size_t p = 0; p < patCount; ++p) {
    AlignTo16(img);
    if (img.size() >= kParaLimit16) return kS3mTooLarge;
    Put16(img, patPointers + 2 * p, img.size() / 16);
    // Skips the block's own length word, which AppendPattern writes anew, and drops bytes after
    // row 64. An absent pattern becomes 64 row-end zeros.
    const auto rows = m.patterns[p].empty() ? std::span<const std::uint8_t>(kEmptyRows)
                                            : m.patterns[p].subspan(2, rowBytes[p]);
    AppendPattern(rows, insCount, img);
  }

  // Samples go last: their parapointers have 24 bits, whereas patterns must start below 1 MiB and
  // could be pushed past it by sample data.
  for (std::size_t i = 0; i < insCount; ++i) {
    if (shapes[i].length == 0) continue;
    AlignTo16(img);
    const std::size_t para = img.size() / 16;
    if (img.size() + shapes[i].length > kParaLimit24) return kS3mTooLarge;
    // The high byte is stored ahead of the low word: paragraph 0x012345 puts 0x01 at 0x0D, then
    // 0x45 0x23 at 0x0E.
    img[sampleHeaders[i] + 0x0D] = static_cast<std::uint8_t>((para >> 16) & 0xFF);
    Put16(img, sampleHeaders[i] + 0x0E, para & 0xFFFF);
    const auto bytes = m.instruments[i].sample.first(shapes[i].length);
    img.insert(img.end(), bytes.begin(), bytes.end());
  }
  AlignTo16(img);
  out = std::move(img);
  return kS3mOk;
}

}  // namespace retrace::kit
