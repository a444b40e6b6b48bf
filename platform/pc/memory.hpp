// Conventional memory: one fixed-size arena handed out in 16-byte paragraphs, first fit.
#pragma once

#include <cstddef>

namespace retrace::platform {

// Power-on: an empty arena of `bytes`.
void ResetMemory(size_t bytes);

}  // namespace retrace::platform
