// Signals kept away from threads that do not handle them.
#pragma once

namespace retrace::platform {

// While it lives, every signal is held in the calling thread; a thread started meanwhile keeps
// them held, so signals stay with the threads that handle them. (Windows has none to hold.)
class AllSignalsHeld {
 public:
  AllSignalsHeld();
  ~AllSignalsHeld();
  AllSignalsHeld(const AllSignalsHeld&) = delete;
  AllSignalsHeld& operator=(const AllSignalsHeld&) = delete;

 private:
  alignas(8) unsigned char before_[128];  // the host's saved signal mask
};

}  // namespace retrace::platform
