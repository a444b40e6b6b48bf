// The image writer. Header and instrument records are laid out by the offsets the show's
// loader reads them at (retrace::module_layout); all numbers are little-endian.
#include "builders/module/image.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <string>

#include "builders/common/parameter_file.hpp"
#include "builders/module/synthesis.hpp"
#include "platform/soundkit.hpp"

namespace module_builder {
namespace {

namespace L = retrace::module_layout;

using builder::Fail;

// A header byte the player never reads; the stored form holds 1 there.
constexpr int kUnreadOne = 56;

// Keeps the low 16 bits of v, low byte first, so 0x1234 is stored as 34 12. Higher bits are
// dropped without a fault, so a caller has to bound its value beforehand.
void Set16(uint8_t* at, int v) {
  at[0] = static_cast<uint8_t>(v & 0xFF);
  at[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}

// The low half goes first, each half through Set16: 8363 (0x20AB) becomes AB 20 00 00.
void Set32(uint8_t* at, uint32_t v) {
  Set16(at, static_cast<int>(v & 0xFFFF));
  Set16(at + 2, static_cast<int>(v >> 16));
}

// Text in a zero-filled field of `size` bytes.
void SetText(uint8_t* at, const std::string& text, size_t size) {
  // Longer text is cut at the field's end, and text that fills the field exactly leaves no zero
  // after it.
  std::memcpy(at, text.data(), std::min(text.size(), size));
}

// Takes anything std::begin accepts. The elements may be wider than a byte, such as the ints in
// {0, 0}; each is narrowed to its low 8 bits on insertion.
template <typename Bytes>
void Append(std::vector<uint8_t>& out, const Bytes& bytes) {
  out.insert(out.end(), std::begin(bytes), std::end(bytes));
}

// The pointer fields (player, orders, instruments, patterns, used) are filled at load time;
// they are stored as 0, as are the flags (no Amiga pitch limits).
std::array<uint8_t, L::HeaderBytes> Header(const Score& score, size_t instrumentCount) {
  // The empty braces zero the record, which also supplies the padding behind a short name.
  std::array<uint8_t, L::HeaderBytes> h{};
  std::memcpy(&h[L::Signature], "SCRM", 4);
  SetText(&h[L::Name], *score.name, L::SongLength - L::Name);
  Set16(&h[L::SongLength], static_cast<int>(score.orders->size()));
  Set16(&h[L::InstrumentCount], static_cast<int>(instrumentCount));
  Set16(&h[L::PatternCount], static_cast<int>(score.patterns.size()));
  Set16(&h[L::ChannelCount], *score.channels);
  h[L::GlobalVolume] = static_cast<uint8_t>(*score.globalVolume);
  h[L::InitialSpeed] = static_cast<uint8_t>(*score.speed);
  h[L::InitialTempo] = static_cast<uint8_t>(*score.tempo);
  h[kUnreadOne] = 1;
  // Entries past the channel count keep their zero.
  for (int channel = 0; channel < *score.channels; ++channel) {
    h[L::ChannelPanning + channel] = static_cast<uint8_t>((*score.panning)[channel]);
  }
  return h;
}

// The sample data pointer and the sample handle are filled at load time; stored as 0.
std::array<uint8_t, L::InstrumentBytes> Record(const Instrument& in) {
  std::array<uint8_t, L::InstrumentBytes> r{};
  SetText(&r[L::SampleFileName], in.fileName, L::SampleName - L::SampleFileName);
  SetText(&r[L::SampleName], in.name, L::SampleData - L::SampleName);
  Set16(&r[L::SampleLength], in.length);
  // Without a loop, the start, end and flag all stay 0.
  if (in.looped) {
    Set16(&r[L::LoopStart], in.loopStart);
    Set16(&r[L::LoopEnd], in.loopEnd);
    r[L::Looped] = 1;
  }
  r[L::DefaultVolume] = static_cast<uint8_t>(in.volume);
  Set32(&r[L::C2Rate], static_cast<uint32_t>(in.c2rate));
  return r;
}

// The length word, the packed rows, and two bytes that are never read.
std::vector<uint8_t> PackPattern(const Score& score, const Pattern& pattern) {
  // Room for the length word, which is known only once the rows are packed.
  std::vector<uint8_t> block(2);
  for (const auto& row : pattern.rows) {
    for (int channel = 0; channel < static_cast<int>(row.size()); ++channel) {
      const Cell& c = row[channel];
      if (c.Empty()) continue;
      // The channel sits below the flag bits, so it must stay under 32. Channel 3 with a note and
      // a command gives 3 + 0x20 + 0x80 = 0xA3, followed by note, instrument, command and info.
      int flags = channel;
      if (c.note >= 0) flags |= 0x20;
      if (c.volume >= 0) flags |= 0x40;
      if (c.command != 0) flags |= 0x80;
      block.push_back(static_cast<uint8_t>(flags));
      if (c.note >= 0) Append(block, std::array{c.note, c.instrument});
      if (c.volume >= 0) block.push_back(static_cast<uint8_t>(c.volume));
      if (c.command != 0) Append(block, std::array{c.command, c.info});
    }
    // Zero ends the row, even one with no entries. An entry on channel 0 differs from it only by
    // its flag bits.
    block.push_back(0);
  }
  Append(block, std::array{0, 0});
  // The length counts its own word but not the two trailing bytes: 64 empty rows make a block of
  // 68 bytes with length 66.
  const size_t length = block.size() - 2;
  if (length > 65535) Fail(score.file, pattern.line, "pattern " + std::to_string(pattern.number) + " is too large");
  Set16(block.data(), static_cast<int>(length));
  return block;
}

// Runs before anything is laid out, and the first fault ends the build.
void CheckSong(const Score& score, const std::vector<Instrument>& instruments) {
  const int patternCount = static_cast<int>(score.patterns.size());
  for (int order : *score.orders) {
    // With 10 patterns, entry 9 passes and 10 fails; 254 and 255 pass without a pattern of that
    // number.
    if (order >= patternCount && order != 254 && order != 255) {
      Fail(score.file, score.ordersLine, "order entry " + std::to_string(order) + " names no pattern");
    }
  }
  // One slot extra, because instrument numbers start at 1 and index this directly.
  std::vector<bool> struck(instruments.size() + 1, false);
  for (const auto& pattern : score.patterns) {
    int beats = 0;
    for (size_t r = 0; r < pattern.rows.size(); ++r) {
      const auto& row = pattern.rows[r];
      const int line = pattern.rowLines[r];
      if (!row[kBeatChannel].Empty()) ++beats;
      for (size_t channel = 0; channel < row.size(); ++channel) {
        const Cell& c = row[channel];
        // PackPattern writes the instrument only beside a note, so without one there is nothing to
        // check.
        if (c.note < 0) continue;
        const std::string where = "channel " + std::to_string(channel) + ": instrument " + std::to_string(c.instrument);
        if (c.instrument > static_cast<int>(instruments.size())) Fail(score.file, line, where + " does not exist");
        const Instrument& in = instruments[c.instrument - 1];
        // The same condition decides in BuildImage whether sample bytes are written, so the two
        // must change together.
        if (in.used != 1 || in.length == 0) {
          Fail(score.file, line, where + " is struck but has no registered sample (used 1, length > 0)");
        }
        struck[c.instrument] = true;
      }
    }
    if (beats < kBeatEntriesMin || beats > kBeatEntriesMax) {
      Fail(score.file, pattern.line,
           "pattern " + std::to_string(pattern.number) + " has " + std::to_string(beats) +
               " entries on beat channel " + std::to_string(kBeatChannel) + ", needs " +
               std::to_string(kBeatEntriesMin) + ".." + std::to_string(kBeatEntriesMax));
    }
  }
  // The converse check: a stored sample must be struck somewhere, though a pattern absent from the
  // order list counts too.
  for (const auto& in : instruments) {
    if (in.used == 1 && in.length > 0 && !struck[in.number]) {
      Fail(in.file, in.line, "instrument " + std::to_string(in.number) + " is marked used but no note strikes it");
    }
  }
}

}  // namespace

// The header's pointer fields are 0 and no table of positions is written, so the order of these
// parts is itself the format.
Image BuildImage(const Score& score, const std::vector<Instrument>& instruments) {
  CheckSong(score, instruments);
  const auto header = Header(score, instruments.size());
  Image image{std::vector<uint8_t>(header.begin(), header.end())};
  std::vector<uint8_t>& out = image.bytes;
  for (int order : *score.orders) out.push_back(static_cast<uint8_t>(order));
  for (const auto& in : instruments) Append(out, Record(in));
  for (const auto& pattern : score.patterns) {
    const auto block = PackPattern(score, pattern);
    image.patternBytes += block.size();
    Append(out, block);
  }
  for (const auto& in : instruments) out.push_back(static_cast<uint8_t>(in.used));
  // Each registered sample as differences from the byte before it.
  for (const auto& in : instruments) {
    if (in.used != 1 || in.length == 0) continue;
    // Starting again from 0 lets each sample be decoded alone. Differences wrap modulo 256: 10,
    // 250, 5 is stored as 10, 240, 11, and adding up restores it.
    uint8_t previous = 0;
    for (uint8_t v : Synthesise(in)) {
      out.push_back(static_cast<uint8_t>(v - previous));
      previous = v;
    }
  }
  return image;
}

}  // namespace module_builder
