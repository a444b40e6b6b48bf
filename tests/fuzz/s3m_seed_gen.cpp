// Writes the seed corpus of the S3M fuzz target: a few well-formed modules in its blob layout.
// Usage: s3m_seed_gen DIRECTORY
#include <cstdio>
#include <string>

#include "tests/fuzz/s3m_fuzz_blob.hpp"

namespace {

using retrace::kit::fuzz::Blob;
using Bytes = std::vector<std::uint8_t>;

// Builds four modules in memory and writes each as one file, seed0 to seed3, through the blob's
// own Serialize, so that Parse reads the same counts and spans back. Module puts a blob together
// from Pattern blocks and instrument Records; main only serializes and saves. The contents are
// computed from the indexes, so every run writes the same bytes.
Bytes Record(int length, int looped, int loopStart, int volume, int c2) {
  Bytes r(64, 0);
  r[49] = static_cast<std::uint8_t>(length & 0xFF);
  r[50] = static_cast<std::uint8_t>(length >> 8);
  r[51] = static_cast<std::uint8_t>(loopStart & 0xFF);
  r[52] = static_cast<std::uint8_t>(loopStart >> 8);
  r[53] = looped ? r[49] : 0;
  r[54] = looped ? r[50] : 0;
  r[55] = static_cast<std::uint8_t>(looped);
  // A loop always ends at the sample's end; without a loop both ends of this field stay zero.
  r[56] = static_cast<std::uint8_t>(volume);
  r[57] = static_cast<std::uint8_t>(c2 & 0xFF);
  r[58] = static_cast<std::uint8_t>(c2 >> 8);
  return r;
}

// A block with a length word, rows where row r holds `entries` on channel r % channels, and
// two trailing bytes.
Bytes Pattern(int channels, int variant) {
  Bytes rows;
  for (int r = 0; r < 64; ++r) {
    const auto ch = static_cast<std::uint8_t>(r % channels);
    // The variant shifts the cycle, so successive patterns start with a different kind of row. The
    // three kinds carry two, one and five bytes after the flag byte, and every fourth row is
    // empty.
    switch ((r + variant) % 4) {
      case 0: rows.insert(rows.end(), {static_cast<std::uint8_t>(0x20 | ch), 0x40, 1}); break;
      case 1: rows.insert(rows.end(), {static_cast<std::uint8_t>(0x40 | ch), 32}); break;
      case 2: rows.insert(rows.end(), {static_cast<std::uint8_t>(0xE0 | ch), 0x31, 2, 40, 1, 4}); break;
      default: break;
    }
    // A zero byte closes each row, the empty ones included.
    rows.push_back(0);
  }
  // The length counts its own two bytes but not the two trailing ones added below.
  const std::size_t l = rows.size() + 2;
  Bytes b{static_cast<std::uint8_t>(l & 0xFF), static_cast<std::uint8_t>(l >> 8)};
  b.insert(b.end(), rows.begin(), rows.end());
  b.insert(b.end(), {0, 0});
  return b;
}

Blob Module(int channels, int patterns, int instruments) {
  Blob b;
  b.channelCount = static_cast<std::uint8_t>(channels);
  b.globalVolume = 64;
  b.speed = 6;
  b.tempo = 125;
  for (int c = 0; c < 32; ++c) b.panning[c] = static_cast<std::int8_t>((c % 2) ? 40 : -40);
  for (int p = 0; p < patterns; ++p) b.patterns.push_back(Pattern(channels, p));
  // Plays the patterns through twice: three patterns give 0, 1, 2, 0, 1, 2, followed by 254 and
  // 255. At least one pattern is needed, or the remainder would divide by zero once the loop ran.
  for (int o = 0; o < 2 * patterns; ++o) b.orders.push_back(static_cast<std::uint8_t>(o % patterns));
  b.orders.push_back(254);
  b.orders.push_back(255);
  for (int i = 0; i < instruments; ++i) {
    const int length = 64 + 50 * i;
    b.records.push_back(Record(length, i % 2, 10, 63 - i, 8363 + 1000 * i));
    Bytes s(static_cast<std::size_t>(length));
    for (int k = 0; k < length; ++k) s[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(k * 7 + i);
    // Instrument 1 has no sample data although its record still states 114 bytes, so the corpus
    // covers a record without its sample.
    b.samples.push_back(i == 1 ? Bytes{} : s);
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  // The counts stay at 7 or below because Parse takes them modulo 8; a count of 8 would be read
  // back as 0. The set covers one channel, all 32, and a module with no instruments.
  const Blob seeds[] = {Module(7, 3, 5), Module(1, 1, 1), Module(32, 2, 3), Module(4, 7, 0)};
  int n = 0;
  for (const auto& seed : seeds) {
    const Bytes bytes = seed.Serialize();
    const std::string path = std::string(argv[1]) + "/seed" + std::to_string(n++);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // The result of fclose counts as well, since buffered bytes may only reach the disk there.
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
