// The requests from outside to end the run — SIGINT, SIGTERM and SIGHUP on Linux; Ctrl+C,
// Ctrl+Break, a closed console, a log-off or shutdown on Windows (taken as SIGINT, SIGTERM,
// SIGHUP, SIGTERM) — end it through its normal shutdown. One watch takes them and tells the
// main loop through a handler; nothing runs in a signal handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace retrace::platform {

class SignalWatch {
 public:
  using Handler = void (*)(int signal, void* user);

  // Linux: blocks the signals in the calling thread and in every thread it starts from now
  // on, so call it before any other thread exists. `handler` runs on the watch's own thread.
  void Start(Handler handler, void* user);
  // Ends the watch. Requests arriving afterwards stay pending until the process ends (on
  // Windows a closed console's request is answered only now, so the shutdown can finish).
  void Stop();
  // The first signal taken, or 0.
  int Taken() const { return taken_.load(); }

 private:
  std::thread thread_;
  std::uintptr_t native_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> taken_{0};
};

}  // namespace retrace::platform
