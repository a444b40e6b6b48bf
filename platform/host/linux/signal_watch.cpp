// The signal watch on Linux: the signals blocked everywhere and taken by sigwait on a thread.
#include "platform/host/signal_watch.hpp"

#include <pthread.h>
#include <signal.h>

namespace retrace::platform {
namespace {

// SIGUSR2 only wakes the watch when it is stopped.
sigset_t Watched() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR2);
  return set;
}

}  // namespace

void SignalWatch::Start(Handler handler, void* user) {
  const sigset_t set = Watched();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::thread([this, handler, user] {
    const sigset_t watched = Watched();
    for (;;) {
      int signal = 0;
      if (sigwait(&watched, &signal) != 0) continue;
      if (stopping_.load()) return;
      if (signal == SIGUSR2) continue;
      int none = 0;
      if (taken_.compare_exchange_strong(none, signal)) handler(signal, user);
    }
  });
  native_ = static_cast<std::uintptr_t>(thread_.native_handle());
}

void SignalWatch::Stop() {
  if (!thread_.joinable()) return;
  stopping_.store(true);
  pthread_kill(static_cast<pthread_t>(native_), SIGUSR2);
  thread_.join();
}

}  // namespace retrace::platform
