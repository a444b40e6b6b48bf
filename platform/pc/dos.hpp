// DOS services: time of day, the program's own path, the coprocessor check and its precision,
// exit procedures.
#pragma once

namespace retrace::platform {

// Power-on: no exit procedure registered.
void ResetDos();

}  // namespace retrace::platform
