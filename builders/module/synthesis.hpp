// The sample bytes of an instrument, synthesised from its parameters.
#pragma once

#include <cstdint>
#include <vector>

#include "builders/module/instruments.hpp"

namespace module_builder {

// 8-bit unsigned PCM, 128 = silence, `in.length` bytes. Throws builder::Failure when the
// parameters give silence.
std::vector<uint8_t> Synthesise(const Instrument& in);

}  // namespace module_builder
