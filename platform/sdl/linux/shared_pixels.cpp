// The window's pixels as an X shared-memory image (MIT-SHM). A present puts the drawn parts
// and flushes; the last put asks for a completion event, which tells (through the sequence
// number Xlib notes when the event is read) that the server is done with the image. The main
// loop reads events before the next present, so drawing into the image seldom waits.
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>

#include "platform/sdl/window_pixels.hpp"

namespace retrace::platform {
namespace {

int trappedError = 0;  // main thread, while an attach is tried

int TrapError(Display*, XErrorEvent* error) {
  trappedError = error->error_code;
  return 0;
}

// Shared memory is this machine's: the server must be too (a local socket, not TCP).
bool LocalServer(Display* display) {
  const char* name = XDisplayString(display);
  return name && (name[0] == ':' || std::strncmp(name, "unix:", 5) == 0);
}

class SharedWindowPixels final : public WindowPixels {
 public:
  SharedWindowPixels(SDL_Window* window, Display* display, Window xwindow, Visual* visual)
      : window_(window), display_(display), xwindow_(xwindow), visual_(visual),
        gc_(XCreateGC(display, xwindow, 0, nullptr)) {}

  ~SharedWindowPixels() override {
    Release();
    XFreeGC(display_, gc_);
  }

  bool Target(PixelTarget& target) override {
    int width = 0, height = 0;
    SDL_GetWindowSize(window_, &width, &height);
    if (width <= 0 || height <= 0) return false;
    if (!image_ || image_->width != width || image_->height != height) {
      Release();
      if (!Create(width, height)) return false;
      ++generation_;
    } else {
      WaitForPut();
    }
    target.pixels = reinterpret_cast<uint8_t*>(image_->data);
    target.pitch = static_cast<size_t>(image_->bytes_per_line);
    target.width = width;
    target.height = height;
    target.format = SDL_PIXELFORMAT_RGB888;
    target.bytesPerPixel = 4;
    target.generation = generation_;
    return true;
  }

  void Show(const SDL_Rect* rects, int count) override {
    if (count <= 0) return;
    for (int i = 0; i < count; ++i) {
      const SDL_Rect& r = rects[i];
      XShmPutImage(display_, xwindow_, gc_, image_, r.x, r.y, r.x, r.y, static_cast<unsigned>(r.w),
                   static_cast<unsigned>(r.h), i + 1 == count ? True : False);
    }
    lastPut_ = NextRequest(display_) - 1;
    putPending_ = true;
    XFlush(display_);
  }

 private:
  // The server reads the image while it handles a put: before it is drawn into again, the
  // last put must be handled. Events read since (the completion among them) tell; failing
  // that, what has arrived is read, and failing that, a round trip waits for it.
  void WaitForPut() {
    if (!putPending_) return;
    putPending_ = false;
    if (LastKnownRequestProcessed(display_) >= lastPut_) return;
    XEventsQueued(display_, QueuedAfterReading);
    if (LastKnownRequestProcessed(display_) >= lastPut_) return;
    XSync(display_, False);
  }

  bool Create(int width, int height) {
    image_ = XShmCreateImage(display_, visual_, 24, ZPixmap, nullptr, &shm_, static_cast<unsigned>(width),
                             static_cast<unsigned>(height));
    if (!image_) return false;
    // 0x00RRGGBB words as this machine stores them, which is what the scaler writes.
    if (image_->bits_per_pixel != 32 || image_->byte_order != LSBFirst) {
      XDestroyImage(image_);
      image_ = nullptr;
      return false;
    }
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image_->bytes_per_line) * static_cast<size_t>(height),
                        IPC_CREAT | 0600);
    if (shm_.shmid < 0) return Fail();
    shm_.shmaddr = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
      shmctl(shm_.shmid, IPC_RMID, nullptr);
      shm_.shmaddr = nullptr;
      return Fail();
    }
    image_->data = shm_.shmaddr;
    shm_.readOnly = False;
    // The attach fails on a server that cannot reach this segment. Its error is trapped here
    // instead of going to the connection's handler.
    XSync(display_, False);
    trappedError = 0;
    XErrorHandler previous = XSetErrorHandler(TrapError);
    const Status attached = XShmAttach(display_, &shm_);
    XSync(display_, False);
    XSetErrorHandler(previous);
    // Marked for removal now: it goes when the server and this process let go of it, however
    // the process ends.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (!attached || trappedError != 0) return Fail();
    attached_ = true;
    return true;
  }

  bool Fail() {
    Release();
    return false;
  }

  void Release() {
    putPending_ = false;
    if (attached_) XShmDetach(display_, &shm_);
    attached_ = false;
    if (image_) {
      image_->data = nullptr;  // the segment's, not the library's to free
      XDestroyImage(image_);
      image_ = nullptr;
    }
    if (shm_.shmaddr) shmdt(shm_.shmaddr);
    shm_ = XShmSegmentInfo{0, -1, nullptr, False};
  }

  SDL_Window* window_;
  Display* display_;
  Window xwindow_;
  Visual* visual_;
  GC gc_;
  XShmSegmentInfo shm_{0, -1, nullptr, False};
  XImage* image_ = nullptr;
  bool attached_ = false;
  bool putPending_ = false;
  unsigned long lastPut_ = 0;  // the request number of the last put
  uint64_t generation_ = 0;
};

}  // namespace

std::unique_ptr<WindowPixels> MakeSharedWindowPixels(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) return nullptr;
  Display* display = info.info.x11.display;
  const Window xwindow = info.info.x11.window;
  if (!LocalServer(display) || !XShmQueryExtension(display)) return nullptr;
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display, xwindow, &attributes) == 0) return nullptr;
  const Visual* v = attributes.visual;
  // SDL may pick a direct-colour visual (Xvfb's first at 24 bits): its colour maps start as
  // the identity, and SDL's own surface writes it the same 0x00RRGGBB words.
  if (attributes.depth != 24 || !v || (v->c_class != TrueColor && v->c_class != DirectColor) ||
      v->red_mask != 0xFF0000 || v->green_mask != 0xFF00 || v->blue_mask != 0xFF)
    return nullptr;
  auto pixels = std::make_unique<SharedWindowPixels>(window, display, xwindow, attributes.visual);
  PixelTarget target;
  if (!pixels->Target(target)) return nullptr;
  pixels->Show(nullptr, 0);
  return pixels;
}

}  // namespace retrace::platform
