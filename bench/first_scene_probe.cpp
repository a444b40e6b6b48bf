// Times one start of a window program on the X server in DISPLAY, from outside, by what the
// screen shows: from exec to the first sight of the setup screen's blue (0x0000AA) in the
// middle of the window, then Enter (through XTest) and the time until the blue is gone from
// there and something other than black is drawn, which is the first scene. Prints both in ms, then
// ends the program (SIGTERM) and waits for it.
//   first_scene_probe [--no-enter] PROGRAM [ARGUMENT ...]
// With --no-enter only the first time is taken (for a yardstick window that fills itself blue).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Pixels of the middle of the screen (a quarter of each side), as 0xRRGGBB.
bool Middle(Display* display, std::vector<uint32_t>& out) {
  const Window root = DefaultRootWindow(display);
  XWindowAttributes a{};
  XGetWindowAttributes(display, root, &a);
  const int w = a.width / 4, h = a.height / 4;
  XImage* image = XGetImage(display, root, (a.width - w) / 2, (a.height - h) / 2, static_cast<unsigned>(w),
                            static_cast<unsigned>(h), AllPlanes, ZPixmap);
  if (!image) return false;
  out.clear();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) out.push_back(static_cast<uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF);
  XDestroyImage(image);
  return true;
}

double Ms(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  bool enter = true;
  if (argc > 1 && std::strcmp(argv[1], "--no-enter") == 0) enter = false, first = 2;
  if (first >= argc) {
    std::fprintf(stderr, "usage: first_scene_probe [--no-enter] PROGRAM [ARGUMENT ...]\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "first_scene_probe: no X display\n");
    return 1;
  }
  std::vector<uint32_t> pixels;
  Middle(display, pixels);  // the connection and the first image made before the clock starts
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    // What the program prints (its credits) is not ours to print.
    const int quiet = open("/dev/null", O_WRONLY);
    if (quiet >= 0) {
      dup2(quiet, 1);
      dup2(quiet, 2);
    }
    execvp(argv[first], argv + first);
    _exit(127);
  }
  auto give_up = [&](const char* what) {
    std::fprintf(stderr, "first_scene_probe: %s\n", what);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return 1;
  };
  const auto limit = std::chrono::seconds(20);
  auto has = [&](auto test) {
    for (uint32_t p : pixels)
      if (test(p)) return true;
    return false;
  };
  while (!(Middle(display, pixels) && has([](uint32_t p) { return p == 0x0000AA; })))
    if (Clock::now() - start > limit) return give_up("no blue in the middle of the screen within 20 s");
  const auto setup = Clock::now();
  double scene = 0.0;
  if (enter) {
    const KeyCode key = XKeysymToKeycode(display, XK_Return);
    XTestFakeKeyEvent(display, key, True, 0);
    XTestFakeKeyEvent(display, key, False, 0);
    XFlush(display);
    const auto pressed = Clock::now();
    while (!(Middle(display, pixels) && !has([](uint32_t p) { return p == 0x0000AA; }) &&
             has([](uint32_t p) { return p != 0; })))
      if (Clock::now() - pressed > limit) return give_up("no scene within 20 s of Enter");
    scene = Ms(pressed, Clock::now());
  }
  std::printf("%.2f %.2f\n", Ms(start, setup), scene);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  XCloseDisplay(display);
  return 0;
}
