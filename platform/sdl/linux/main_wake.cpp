// The main loop's wait on Linux. Under X11: poll() on the X connection and an eventfd that
// WakeMain writes; the main thread alone reads X. Other drivers (Wayland, KMS/DRM): SDL's wait
// and a pushed event.
#include "platform/sdl/main_wake.hpp"

#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace retrace::platform {
namespace {

Display* display = nullptr;          // the window's X connection (main thread)
std::atomic<int> wakeFd{-1};         // under X11
std::atomic<Uint32> wakeEvent{0};    // elsewhere: the event type pushed

}  // namespace

void OpenMainWake(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window, &info) == SDL_TRUE && info.subsystem == SDL_SYSWM_X11) {
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd >= 0) {
      display = info.info.x11.display;
      wakeFd.store(fd);
      return;
    }
  }
  wakeEvent.store(SDL_RegisterEvents(1));
}

void WakeMain() {
  if (const int fd = wakeFd.load(); fd >= 0) {
    const uint64_t one = 1;
    // A full counter (it never is) already wakes the loop; nothing else can fail here.
    [[maybe_unused]] const ssize_t written = write(fd, &one, sizeof one);
    return;
  }
  if (const Uint32 type = wakeEvent.load(); type != 0 && type != static_cast<Uint32>(-1)) {
    SDL_Event e{};
    e.type = type;
    SDL_PushEvent(&e);
  }
}

bool WaitForEvent(SDL_Event& event, int timeoutMs) {
  const int fd = wakeFd.load();
  if (fd < 0) return SDL_WaitEventTimeout(&event, timeoutMs) == 1;
  // SDL's pump reads the connection into its queue.
  if (SDL_PollEvent(&event)) return true;
  // Our requests go out; writing may read what the server sent meanwhile into the library's
  // queue, where it would not make the connection readable again: it is taken first.
  XFlush(display);
  if (XEventsQueued(display, QueuedAfterReading) > 0) return SDL_PollEvent(&event) == 1;
  pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {fd, POLLIN, 0}};
  if (poll(fds, 2, timeoutMs) > 0 && (fds[1].revents & POLLIN)) {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = read(fd, &count, sizeof count);
  }
  return SDL_PollEvent(&event) == 1;
}

void CloseMainWake() {
  const int fd = wakeFd.exchange(-1);
  if (fd >= 0) close(fd);
  wakeEvent.store(0);
  display = nullptr;
}

}  // namespace retrace::platform
