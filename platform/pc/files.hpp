// DOS file services: the handle table.
#pragma once

namespace retrace::platform {

// Power-on: every handle closed.
void ResetFiles();

}  // namespace retrace::platform
