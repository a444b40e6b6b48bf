// The timer thread: the BIOS tick (18.2 Hz) until the show starts the frame timer, then the
// display-locked frame tick at the mode 13h refresh, each raised as a timer interrupt. With
// the "monitor refresh" clock the main loop raises the frame tick after each present instead,
// and this thread goes back to the BIOS tick.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/backend.hpp"

namespace retrace::platform {

class FrameTimer {
 public:
  // `holdEsc`: while it is set, every tick first raises an Esc make code, as a held key's
  // typematic would; this is how a quit request ends the show through its shutdown.
  void Start(const std::atomic<bool>* holdEsc);
  void Stop();  // joins the thread

  void StartFrames(double hz, bool monitorRefresh, TickHandler tick);
  void StopFrames();
  // The frame tick the main loop raises after each present, or null.
  TickHandler MonitorTick() const { return monitorTick_.load(); }
  // When the next tick is due.
  std::chrono::steady_clock::time_point NextTick();
  // Show thread, at each halt. The frame clock's first tick comes at the show's first halt after
  // the clock started (or a period after the start, when no halt came sooner), and the ticks
  // follow from there: a retrace can come at any moment, and the show's first frame, drawn
  // before it waits, is not held back a whole period.
  void ShowHalts();
  // The time between frame ticks.
  std::chrono::steady_clock::duration FramePeriod();
  // When the frame tick raised last was due (the epoch when none was raised since the frame
  // clock started, or it runs on the monitor's refresh).
  std::chrono::steady_clock::time_point LastFrameTick() const {
    return Clock::time_point(Clock::duration(lastFrameTick_.load()));
  }
  // A quit request: wake now instead of at the next tick.
  void Wake() { wake_.notify_all(); }

 private:
  using Clock = std::chrono::steady_clock;
  void Loop();

  const std::atomic<bool>* holdEsc_ = nullptr;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool quit_ = false;
  double frameHz_ = 70.0;
  TickHandler frameTick_ = nullptr;
  bool monitorClock_ = false;
  std::atomic<TickHandler> monitorTick_{nullptr};
  Clock::time_point next_;
  bool tickNow_ = false;                  // a tick is due at next_ itself (the first halt came)
  std::atomic<bool> firstAtHalt_{false};  // the frame clock waits for its first tick
  std::atomic<Clock::rep> lastFrameTick_{0};
};

}  // namespace retrace::platform
