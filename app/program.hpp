// The program run: start-up, the scenes, shutdown and the credits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace retrace {

void ProgramMain();
void ShowCredits();

}  // namespace retrace
