#include "platform/sdl/frame_timer.hpp"

#include "platform/machine.hpp"

namespace retrace::platform {

namespace {

std::chrono::steady_clock::duration Period(double hz) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / hz));
}

}  // namespace

void FrameTimer::Start(const std::atomic<bool>* holdEsc) {
  holdEsc_ = holdEsc;
  {
    std::lock_guard lock(lock_);
    quit_ = false;
  }
  thread_ = std::thread([this] { Loop(); });
}

void FrameTimer::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(lock_);
    quit_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void FrameTimer::StartFrames(double hz, bool monitorRefresh, TickHandler tick) {
  {
    std::lock_guard lock(lock_);
    frameHz_ = hz;
    frameTick_ = tick;
    monitorClock_ = monitorRefresh;
    next_ = Clock::now();
    firstAtHalt_.store(!monitorRefresh && tick != nullptr);
  }
  lastFrameTick_.store(0);
  monitorTick_.store(monitorRefresh ? tick : nullptr);
  wake_.notify_all();
}

void FrameTimer::StopFrames() {
  {
    std::lock_guard lock(lock_);
    frameTick_ = nullptr;
    monitorClock_ = false;
    tickNow_ = false;
    firstAtHalt_.store(false);
    next_ = Clock::now();
  }
  lastFrameTick_.store(0);
  monitorTick_.store(nullptr);
  wake_.notify_all();
}

void FrameTimer::ShowHalts() {
  if (!firstAtHalt_.load()) return;
  {
    std::lock_guard lock(lock_);
    if (!firstAtHalt_.load()) return;
    firstAtHalt_.store(false);
    next_ = Clock::now();
    tickNow_ = true;
  }
  wake_.notify_all();
}

std::chrono::steady_clock::duration FrameTimer::FramePeriod() {
  std::lock_guard lock(lock_);
  return Period(frameHz_);
}

std::chrono::steady_clock::time_point FrameTimer::NextTick() {
  std::lock_guard lock(lock_);
  // With the monitor's clock the next tick follows the next present, which is not ours to know.
  if (frameTick_ == nullptr || monitorClock_) return Clock::now();
  // Right after a tick is raised, and until this thread takes the lock again, next_ is still
  // that tick's time: the show, woken by it, asks before the timer moves on (on a loaded
  // machine, often). The next tick is then one period after it.
  const Clock::time_point last{Clock::duration(lastFrameTick_.load())};
  if (last.time_since_epoch().count() != 0 && next_ <= last)
    return last + Period(frameHz_);
  return next_;
}

void FrameTimer::Loop() {
  std::unique_lock lock(lock_);
  next_ = Clock::now();
  while (!quit_) {
    const bool frameClock = frameTick_ != nullptr && !monitorClock_;
    const double hz = frameClock ? frameHz_ : BiosTickHz;
    if (frameClock && tickNow_)
      tickNow_ = false;  // the frame clock starts over from next_, with a tick there
    else
      next_ += Period(hz);
    const auto now = Clock::now();
    if (next_ < now - std::chrono::milliseconds(200)) next_ = now;  // after a stall, do not race to catch up
    const bool holding = holdEsc_ && holdEsc_->load();
    wake_.wait_until(lock, next_, [&] { return quit_ || (!holding && holdEsc_ && holdEsc_->load()); });
    if (quit_) break;
    const bool quitNow = !holding && holdEsc_ && holdEsc_->load();
    if (!quitNow && Clock::now() < next_) continue;  // woken by a change: recompute
    TickHandler tick = frameClock ? frameTick_ : nullptr;
    if (tick) {
      tickNow_ = false;
      firstAtHalt_.store(false);
      lastFrameTick_.store(next_.time_since_epoch().count());
    }
    lock.unlock();
    if (holdEsc_ && holdEsc_->load()) RaiseKeyboardInterrupt(ScanEsc);
    RaiseTimerInterrupt(tick);
    lock.lock();
  }
}

}  // namespace retrace::platform
