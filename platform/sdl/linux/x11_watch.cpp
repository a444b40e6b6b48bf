#include "platform/sdl/x11_watch.hpp"

#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <atomic>
#include <thread>

namespace retrace::platform {
namespace {

std::atomic<int> loss{static_cast<int>(DisplayLoss::Intact)};
std::atomic<unsigned long> watchedWindow{0};
std::string displayName;
std::atomic<std::thread::id> windowThread{};  // the thread that owns the window
std::atomic<void (*)()> lossEnding{nullptr};

void Note(DisplayLoss what) {
  int none = static_cast<int>(DisplayLoss::Intact);
  loss.compare_exchange_strong(none, static_cast<int>(what));
}

// The connection is gone. Xlib marks the display dead; later calls on it return at once.
int OnIoError(Display*) {
  Note(DisplayLoss::Connection);
  return 0;
}

// Called after OnIoError. On the window's thread the run ends here, without going back into
// the call that met the loss; on another thread, returning (instead of exiting) leaves the
// ending to the main loop.
void OnIoErrorExit(Display*, void*) {
  Note(DisplayLoss::Connection);
  if (std::this_thread::get_id() != windowThread.load()) return;
  if (void (*ending)() = lossEnding.load()) ending();
}

// A request failed. About the window: it was destroyed by someone else. Anything else is
// not fatal to the run.
int OnError(Display*, XErrorEvent* error) {
  if ((error->error_code == BadWindow || error->error_code == BadDrawable) &&
      error->resourceid == watchedWindow.load())
    Note(DisplayLoss::Window);
  return 0;
}

bool X11Info(SDL_Window* window, SDL_SysWMinfo& info) {
  SDL_VERSION(&info.version);
  return SDL_GetWindowWMInfo(window, &info) == SDL_TRUE && info.subsystem == SDL_SYSWM_X11;
}

}  // namespace

bool WatchX11(SDL_Window* window) {
  SDL_SysWMinfo info;
  if (!X11Info(window, info)) return false;
  watchedWindow.store(info.info.x11.window);
  windowThread.store(std::this_thread::get_id());
  if (const char* name = XDisplayString(info.info.x11.display)) displayName = name;
  XSetIOErrorHandler(&OnIoError);
  XSetIOErrorExitHandler(info.info.x11.display, &OnIoErrorExit, nullptr);
  XSetErrorHandler(&OnError);
  // Destroy notifications of the window reach us as system events.
  SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
  return true;
}

void SetX11LossEnding(void (*ending)()) { lossEnding.store(ending); }

DisplayLoss X11Loss() { return static_cast<DisplayLoss>(loss.load()); }

void NoteX11Event(const SDL_SysWMmsg& message) {
  if (message.subsystem != SDL_SYSWM_X11) return;
  const XEvent& event = message.msg.x11.event;
  if (event.type == DestroyNotify && event.xdestroywindow.window == watchedWindow.load()) Note(DisplayLoss::Window);
}

bool X11WindowManagerRunning(SDL_Window* window) {
  SDL_SysWMinfo info;
  if (!X11Info(window, info)) return true;  // elsewhere the system places and sizes windows
  Display* display = info.info.x11.display;
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
  if (check == None) return false;
  // The root's check window must carry the same property: a stale one from a manager that
  // has gone does not count.
  auto checkWindow = [&](Window on, Window& found) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const bool ok = XGetWindowProperty(display, on, check, 0, 1, False, XA_WINDOW, &type, &format, &items, &after,
                                       &data) == Success &&
                    type == XA_WINDOW && format == 32 && items == 1 && data;
    if (ok) found = *reinterpret_cast<Window*>(data);
    if (data) XFree(data);
    return ok;
  };
  Window fromRoot = 0, fromChild = 0;
  if (!checkWindow(DefaultRootWindow(display), fromRoot)) return false;
  // The child may have gone; a failed request about it is not ours to report.
  XSync(display, False);
  const bool alive = checkWindow(fromRoot, fromChild);
  XSync(display, False);
  return alive && fromChild == fromRoot;
}

bool X11DirectRendering() {
  const char* driver = SDL_GetCurrentVideoDriver();
  if (!driver || std::string(driver) != "x11") return true;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  int opcode = 0, event = 0, error = 0;
  const bool direct = XQueryExtension(display, "DRI3", &opcode, &event, &error) ||
                      XQueryExtension(display, "DRI2", &opcode, &event, &error);
  XCloseDisplay(display);
  return direct;
}

std::string X11DisplayName() { return displayName; }

}  // namespace retrace::platform
