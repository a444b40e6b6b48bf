// The smallest back end that runs the show: no window, no sound, no keys of its own. A new back
// end starts as a copy of this folder; each operation says what it must do.
#pragma once

namespace retrace::platform {

// Runs `show` on this thread to its end and returns its exit code. Time is the show's own:
// each halt is one tick, the sound is pulled and dropped, the setup screen is confirmed with
// Enter, and the console text goes to standard output.
int RunTemplate(void (*show)());

}  // namespace retrace::platform
