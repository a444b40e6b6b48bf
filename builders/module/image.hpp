// The module image: the stored form the show loads at start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "builders/module/instruments.hpp"
#include "builders/module/score.hpp"

namespace module_builder {

struct Image {
  std::vector<uint8_t> bytes;
  size_t patternBytes = 0;  // the pattern blocks' share of the bytes
};

// Checks that score and instruments agree, then lays out header, order list, instrument
// records, pattern blocks, the used-instrument bytes and the delta-coded sample data.
// A fault throws builder::Failure naming the file it lies in.
Image BuildImage(const Score& score, const std::vector<Instrument>& instruments);

}  // namespace module_builder
