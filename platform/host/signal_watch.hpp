// SIGINT, SIGTERM and SIGHUP end the run through its normal shutdown. They are blocked in
// every thread and taken by one thread of their own, which tells the main loop; nothing runs
// in a signal handler.
#pragma once

#include <pthread.h>

#include <atomic>
#include <thread>

namespace retrace::platform {

class SignalWatch {
 public:
  using Handler = void (*)(int signal, void* user);

  // Blocks the signals in the calling thread and in every thread it starts from now on: call
  // before any other thread exists. `handler` runs on the watch's own thread.
  void Start(Handler handler, void* user);
  // Ends the watch's thread. Signals arriving afterwards stay pending until the process ends.
  void Stop();
  // The first signal taken, or 0.
  int Taken() const { return taken_.load(); }

 private:
  std::thread thread_;
  pthread_t native_{};
  std::atomic<bool> stopping_{false};
  std::atomic<int> taken_{0};
};

}  // namespace retrace::platform
