// Interrupts: vector 9, the keyboard and timer lines, one interrupt at a time, and the halt
// that waits for the next one.
#include "platform/pc/interrupts.hpp"

#include <condition_variable>
#include <mutex>

#include "platform/backend.hpp"
#include "platform/machine.hpp"
#include "platform/pc/bios_keyboard.hpp"
#include "platform/pc/ports.hpp"

namespace retrace {
namespace platform {

std::atomic<uint8_t> keyboardPort{0};
std::atomic<uint64_t> endOfInterrupts{0};

namespace {

// One interrupt at a time, as on a single processor with interrupts disabled in handlers.
std::mutex interruptLock;
std::atomic<uint64_t> interruptCount{0};
std::atomic<InterruptHandler> vector9{nullptr};
std::mutex haltLock;
std::condition_variable haltWake;

void InterruptDone() {
  {
    std::lock_guard lock(haltLock);
    interruptCount.fetch_add(1);
  }
  haltWake.notify_all();
}

}  // namespace

void ResetInterrupts() {
  vector9.store(&BiosKeyboardHandler);
  keyboardPort.store(0);
}

void RaiseKeyboardInterrupt(uint8_t scanCode) {
  {
    std::lock_guard lock(interruptLock);
    keyboardPort.store(scanCode);
    if (InterruptHandler handler = vector9.load()) handler();
  }
  InterruptDone();
}

void RaiseTimerInterrupt(TickHandler handler) {
  {
    std::lock_guard lock(interruptLock);
    if (handler) handler();
  }
  InterruptDone();
}

uint64_t InterruptCount() { return interruptCount.load(); }

uint64_t EndOfInterruptCount() { return endOfInterrupts.load(); }

void WaitForInterruptSince(uint64_t& seen) {
  std::unique_lock lock(haltLock);
  haltWake.wait(lock, [&] { return interruptCount.load() != seen; });
  seen = interruptCount.load();
}

void WakeHalted() { InterruptDone(); }

}  // namespace platform

InterruptHandler GetInterruptVector(uint8_t vector) { return vector == 9 ? platform::vector9.load() : nullptr; }

void SetInterruptVector(uint8_t vector, InterruptHandler handler) {
  if (vector != 9) return;
  {
    std::lock_guard lock(platform::interruptLock);
    platform::vector9.store(handler);
  }
  platform::CurrentObserver().Trace(handler == &platform::BiosKeyboardHandler ? "SetIntVec 9 bios" : "SetIntVec 9 show");
}

void WaitForInterrupt() {
  platform::FlushDacWrites();
  platform::CurrentBackend().Halt();
}

}  // namespace retrace
