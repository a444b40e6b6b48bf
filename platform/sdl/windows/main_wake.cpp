// The main loop's wait on Windows: SDL's own, woken by an event pushed to it (SDL's Windows
// driver posts a message to the waiting thread).
#include "platform/sdl/main_wake.hpp"

#include <atomic>

namespace retrace::platform {
namespace {

std::atomic<Uint32> wakeEvent{0};

}  // namespace

void OpenMainWake(SDL_Window*) { wakeEvent.store(SDL_RegisterEvents(1)); }

void WakeMain() {
  if (const Uint32 type = wakeEvent.load(); type != 0 && type != static_cast<Uint32>(-1)) {
    SDL_Event e{};
    e.type = type;
    SDL_PushEvent(&e);
  }
}

bool WaitForEvent(SDL_Event& event, int timeoutMs) { return SDL_WaitEventTimeout(&event, timeoutMs) == 1; }

void CloseMainWake() { wakeEvent.store(0); }

}  // namespace retrace::platform
