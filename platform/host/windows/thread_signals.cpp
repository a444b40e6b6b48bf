// Windows has no signals to hold: the console's requests come on a thread of their own.
#include "platform/host/thread_signals.hpp"

namespace retrace::platform {

AllSignalsHeld::AllSignalsHeld() : before_{} {}

AllSignalsHeld::~AllSignalsHeld() = default;

}  // namespace retrace::platform
