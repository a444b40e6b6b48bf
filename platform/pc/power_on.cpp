// The back end plugged into the machine, and power-on: each part of the PC back to its
// first state.
#include "platform/backend.hpp"
#include "platform/machine.hpp"
#include "platform/pc/bios_keyboard.hpp"
#include "platform/pc/dos.hpp"
#include "platform/pc/files.hpp"
#include "platform/pc/interrupts.hpp"
#include "platform/pc/memory.hpp"
#include "platform/pc/ports.hpp"
#include "platform/pc/power_on.hpp"
#include "platform/pc/video.hpp"

#include <cstdio>
#include <cstdlib>

namespace retrace::platform {
namespace {

Backend* currentBackend = nullptr;
Observer noObserver;
Observer* currentObserver = nullptr;

}  // namespace

void SetBackend(Backend* backend) { currentBackend = backend; }

Backend& CurrentBackend() {
  if (!currentBackend) {
    std::fputs("retrace: no back end\n", stderr);
    std::abort();
  }
  return *currentBackend;
}

void SetObserver(Observer* observer) { currentObserver = observer; }

Observer& CurrentObserver() { return currentObserver ? *currentObserver : noObserver; }

void ResetPc() {
  ResetVideo();
  ResetPorts();
  ResetBiosKeyboard();
  ResetMemory(CurrentObserver().ConventionalMemory());
  ResetInterrupts();
  ResetDos();
  ResetFiles();
}

}  // namespace retrace::platform
