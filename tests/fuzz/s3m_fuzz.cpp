// Fuzz target for the S3M image builder: any bytes must give either an error code or an S3M
// image whose structure holds together, and never a read or write outside the given spans.
#include <cstdint>
#include <cstdlib>

#include "platform/soundkit/s3m_image.hpp"
#include "tests/fuzz/s3m_fuzz_blob.hpp"

namespace {

using retrace::kit::kS3mOk;

// Turns the fuzz input into a module view and checks the kit's answers against each other. Each
// pattern block goes through the checker and then the flag extractor, whose results must agree.
// The whole view then goes to the image builder, which must give either an image that CheckImage
// can walk or an error code with an empty image. Require aborts on a false condition, so a broken
// rule ends the process and the fuzzer keeps the input.
void Require(bool ok) {
  if (!ok) std::abort();
}

std::size_t U16(const std::vector<std::uint8_t>& b, std::size_t at) {
  // Checked before indexing, so a bad offset found in the image aborts here; U32 gets the same
  // check from its two calls.
  Require(at + 2 <= b.size());
  return b[at] | (std::size_t{b[at + 1]} << 8);
}

std::size_t U32(const std::vector<std::uint8_t>& b, std::size_t at) { return U16(b, at) | (U16(b, at + 2) << 16); }

// Walks a built image the way a player reads it.
void CheckImage(const std::vector<std::uint8_t>& s3m, const retrace::kit::ModuleView& m) {
  const std::size_t orders = U16(s3m, 0x20), ins = U16(s3m, 0x22), pats = U16(s3m, 0x24);
  Require(orders % 2 == 0 && orders >= m.orders.size() && ins == m.instruments.size() && pats == m.patterns.size());
  // The orders end where the pointer tables start: two bytes per instrument, then two per pattern.
  // A pointer counts units of 16 bytes, hence the multiplications below.
  const std::size_t pointers = 0x60 + orders;
  for (std::size_t p = 0; p < pats; ++p) {
    std::size_t at = U16(s3m, pointers + 2 * ins + 2 * p) * 16;
    const std::size_t length = U16(s3m, at);
    std::size_t rows = 0, i = at + 2;
    while (rows < 64) {
      // The skip below may carry i past the end; this check catches it before the next read, and
      // the walk can only finish on a zero byte that was really there.
      Require(i < s3m.size());
      const std::uint8_t f = s3m[i++];
      if (f == 0) {
        ++rows;
        continue;
      }
      Require((f & 0x1F) < m.channelCount);
      // The upper three bits say which fields follow: 0xE0 skips 2 + 1 + 2 = 5 bytes.
      i += ((f & 0x20) ? 2 : 0) + ((f & 0x40) ? 1 : 0) + ((f & 0x80) ? 2 : 0);
    }
    // The length word counts itself, since i started two bytes after it.
    Require(length == i - at);
  }
  for (std::size_t s = 0; s < ins; ++s) {
    const std::size_t h = U16(s3m, pointers + 2 * s) * 16;
    Require(h + 0x50 <= s3m.size());
    const std::size_t length = U32(s3m, h + 0x10);
    const std::size_t data = ((std::size_t{s3m[h + 0x0D]} << 16) | U16(s3m, h + 0x0E)) * 16;
    Require(length <= m.instruments[s].sample.size());
    Require(length == 0 || data + length <= s3m.size());
    // A looped sample must loop over at least one byte and end its loop exactly at its length.
    if (s3m[h + 0x1F] & 1) Require(U32(s3m, h + 0x14) < U32(s3m, h + 0x18) && U32(s3m, h + 0x18) == length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  retrace::kit::fuzz::Blob blob;
  blob.Parse(data, size);
  const auto& m = blob.view;

  std::uint8_t flags[64][32];
  for (const auto& block : blob.patterns) {
    std::size_t rowBytes = 0;
    const bool ok = retrace::kit::CheckPatternBlock(block, m.channelCount, &rowBytes) == kS3mOk;
    // Even an empty row takes its zero byte, so 64 rows need at least 64 bytes.
    if (ok) Require(rowBytes >= 64 && rowBytes + 2 <= block.size());
    // Called for refused blocks too: those must leave every flag zero, which the loop below checks
    // through ok.
    retrace::kit::PatternFlags(block, m.channelCount, flags);
    for (std::size_t r = 0; r < 64; ++r)
      for (std::size_t c = 0; c < 32; ++c)
        if (flags[r][c] != 0) Require(ok && (flags[r][c] & 0x1F) == c && c < m.channelCount);
  }

  std::vector<std::uint8_t> s3m;
  const std::uint16_t code = retrace::kit::BuildS3mImage(m, s3m);
  Require(!retrace::kit::S3mErrorText(code).empty());
  if (code == kS3mOk)
    CheckImage(s3m, m);
  else
    Require(s3m.empty());
  return 0;
}
