// The main loop's sleep and what ends it early. Under X11 the main thread sleeps on the X
// connection and a wake-up of our own, so that no other thread ever touches X (SDL's own
// wake-up goes through a second X connection, whose loss would end the process with exit(1)
// on that thread); elsewhere SDL's wait and an event pushed to it.
#pragma once

#include <SDL.h>

namespace retrace::platform {

// Chooses the way for the window's display system (main thread, once the window exists).
void OpenMainWake(SDL_Window* window);
// Any thread: the main loop has something to do. Nothing before OpenMainWake or after
// CloseMainWake.
void WakeMain();
// Main thread: the next event, or false after `timeoutMs` or a wake-up with no event.
bool WaitForEvent(SDL_Event& event, int timeoutMs);
// Once no thread may wake the main loop any more.
void CloseMainWake();

}  // namespace retrace::platform
