// I/O ports. The DAC behaves as a real one: a write index with a three-component latch that
// moves on after each entry, a read index likewise, and a state register at 3C7h. A run of
// entries written (a palette upload) is one change of the shared colour table: the entries
// wait on the writing thread and go in together, under one lock and with one ScreenChanged,
// before anything else looks at the screen or the program halts.
#include "platform/pc/ports.hpp"

#include <algorithm>
#include <cstring>

#include "platform/pc/interrupts.hpp"
#include "platform/pc/video.hpp"

namespace retrace {
namespace platform {
namespace {

// The write index and its latch are the show thread's own; only the colour table is shared
// (under screenLock), and the read side takes the lock as it reads the table.
uint8_t dacWriteIndex = 0;
uint8_t dacWriteComponent = 0;
uint8_t dacLatch[3] = {};
uint8_t dacReadIndex = 0;
uint8_t dacReadComponent = 0;
uint8_t dacState = 0;  // 3 after a read index was set, 0 after a write index

// Entries written and not yet in the shared table: their values and which ones they are.
uint8_t waitingDac[768] = {};
bool waiting[256] = {};
int waitingFirst = 256, waitingLast = -1;
// Set on the thread whose entries wait, so that other threads' reads pass by at once.
thread_local bool waitingHere = false;

}  // namespace

void ResetPorts() {
  std::lock_guard lock(screenLock);
  dacWriteIndex = dacWriteComponent = dacReadIndex = dacReadComponent = dacState = 0;
  std::memset(waiting, 0, sizeof waiting);
  waitingFirst = 256;
  waitingLast = -1;
  waitingHere = false;
}

void FlushDacWrites() {
  if (!waitingHere) return;
  waitingHere = false;
  if (waitingLast < waitingFirst) return;
  {
    std::lock_guard lock(screenLock);
    for (int e = waitingFirst; e <= waitingLast; ++e) {
      if (!waiting[e]) continue;
      waiting[e] = false;
      std::memcpy(&screen.dac[3 * e], &waitingDac[3 * e], 3);
    }
  }
  waitingFirst = 256;
  waitingLast = -1;
  CurrentBackend().ScreenChanged(false);
}

}  // namespace platform

void PortOut(uint16_t port, uint8_t value) {
  using namespace platform;
  switch (port) {
    case 0x3C7: {  // DAC read index
      FlushDacWrites();
      std::lock_guard lock(screenLock);
      dacReadIndex = value;
      dacReadComponent = 0;
      dacState = 3;
      break;
    }
    case 0x3C8: {  // DAC write index: resets the component latch
      dacWriteIndex = value;
      dacWriteComponent = 0;
      dacState = 0;
      break;
    }
    case 0x3C9: {  // DAC data: three 6-bit components, then the entry is written and the index moves on
      dacLatch[dacWriteComponent] = value & 0x3F;
      if (++dacWriteComponent < 3) break;
      dacWriteComponent = 0;
      std::memcpy(&waitingDac[3 * dacWriteIndex], dacLatch, 3);
      waiting[dacWriteIndex] = true;
      waitingFirst = std::min<int>(waitingFirst, dacWriteIndex);
      waitingLast = std::max<int>(waitingLast, dacWriteIndex);
      waitingHere = true;
      ++dacWriteIndex;
      break;
    }
    case 0x20:
      if (value == 0x20) endOfInterrupts.fetch_add(1);
      break;
    default:
      break;
  }
}

uint8_t PortIn(uint16_t port) {
  using namespace platform;
  switch (port) {
    case 0x60:
      return keyboardPort.load();
    case 0x3C7:
      return dacState;
    case 0x3C8:
      return dacWriteIndex;
    case 0x3C9: {
      FlushDacWrites();
      std::lock_guard lock(screenLock);
      const uint8_t value = screen.dac[3 * dacReadIndex + dacReadComponent];
      if (++dacReadComponent == 3) {
        dacReadComponent = 0;
        ++dacReadIndex;
      }
      return value;
    }
    default:
      return 0xFF;
  }
}

}  // namespace retrace
