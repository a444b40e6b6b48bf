// The X connection under the window. Xlib's own handlers end the process with exit(1) when the
// connection is lost or a request fails, on whatever thread noticed, while the other threads
// still run; these handlers take note, and the run ends in order. A connection lost inside a
// call on the thread that owns the window is not returned into: the driver's code around that
// call goes on with what the dead connection left it (the OpenGL driver's swap went on into
// XPutImage and crashed there), so the lost-connection ending runs there instead.
#pragma once

#include <SDL.h>

#include <string>

namespace retrace::platform {

enum class DisplayLoss { Intact, Connection, Window };

// Installs the handlers for the window's X connection; false when the window is not on X11.
bool WatchX11(SDL_Window* window);
// While set, a lost connection noticed on the thread that called WatchX11 calls `ending`,
// which does not return; elsewhere, or while it is not set, the loss is only noted.
void SetX11LossEnding(void (*ending)());
// What was lost, if anything (any thread).
DisplayLoss X11Loss();
// An event of the display system said the window was destroyed by another client.
void NoteX11Event(const SDL_SysWMmsg& message);
// A window manager is running on the window's screen (EWMH check window present).
bool X11WindowManagerRunning(SDL_Window* window);
// Under SDL's X11 driver: the X server renders directly (DRI3 or DRI2), as one with a GPU
// does. True under other drivers, which are not asked.
bool X11DirectRendering();
// The name of the X display in use (":1"), for messages.
std::string X11DisplayName();

}  // namespace retrace::platform
