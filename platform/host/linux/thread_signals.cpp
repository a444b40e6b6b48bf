// Every signal held in the calling thread, on Linux.
#include "platform/host/thread_signals.hpp"

#include <pthread.h>
#include <signal.h>

namespace retrace::platform {

AllSignalsHeld::AllSignalsHeld() {
  static_assert(sizeof(sigset_t) <= sizeof before_ && alignof(sigset_t) <= 8);
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, reinterpret_cast<sigset_t*>(before_));
}

AllSignalsHeld::~AllSignalsHeld() { pthread_sigmask(SIG_SETMASK, reinterpret_cast<const sigset_t*>(before_), nullptr); }

}  // namespace retrace::platform
