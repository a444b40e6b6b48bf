/* Preloaded into the window program by its fault tests (LD_PRELOAD): the I/O error exit
 * handler the program gives Xlib is wrapped, and when it returns on the main thread (the one
 * that was inside an Xlib call when the connection went, and would go on in it), this says so
 * on standard error and ends the process with code 97. */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <unistd.h>

typedef void (*ExitHandler)(Display*, void*);
typedef void (*SetExitHandler)(Display*, ExitHandler, void*);

static ExitHandler installed;

static void Wrapped(Display* display, void* data) {
  installed(display, data);
  if (gettid() == getpid()) {
    static const char said[] = "probe: the I/O error exit handler returned into Xlib on the main thread\n";
    (void)!write(2, said, sizeof said - 1);
    _exit(97);
  }
}

void XSetIOErrorExitHandler(Display* display, ExitHandler handler, void* data) {
  SetExitHandler real = (SetExitHandler)dlsym(RTLD_NEXT, "XSetIOErrorExitHandler");
  installed = handler;
  if (real) real(display, handler ? Wrapped : NULL, data);
}
