// The real window under Xvfb: the setup screen, mode 13h after Enter, the credits text screen
// after four Escs, and the exit after a key; and the run without a display.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// Xlib's macros (None, Bool, ...) clash with GoogleTest's names: include it last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;

const std::string Program = RETRACE_BINARY_DIR "/retrace";
// For sanitizer builds: leaks that system libraries leave behind are not ours.
const std::string LeakOptions = "LSAN_OPTIONS=suppressions=" RETRACE_SOURCE_DIR "/tests/lsan.supp";

struct Child {
  pid_t pid = -1;
  int out = -1;  // the child's stdout, or -1
};

Child Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int outFd, int errFd,
            int keepFd = -1) {
  Child child;
  child.pid = fork();
  if (child.pid == 0) {
    for (const auto& e : env) putenv(strdup(e.c_str()));
    if (outFd >= 0) dup2(outFd, 1);
    if (errFd >= 0) dup2(errFd, 2);
    (void)keepFd;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return child;
}

int WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(20ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

std::string ReadAll(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

class Xserver {
 public:
  bool Start() {
    if (system("command -v Xvfb >/dev/null 2>&1") != 0) return false;
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    char buf[32] = {};
    const ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    if (n <= 0) return false;
    display_ = ":";
    display_.append(buf, static_cast<size_t>(n - (buf[n - 1] == '\n' ? 1 : 0)));
    return true;
  }
  ~Xserver() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& Display() const { return display_; }
  // Connects, giving a server under load a few seconds to accept.
  ::Display* Connect() const {
    for (int i = 0; i < 100; ++i) {
      if (::Display* d = XOpenDisplay(display_.c_str())) return d;
      std::this_thread::sleep_for(50ms);
    }
    return nullptr;
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

Window FindWindow(Display* d, Window w, const char* name) {
  char* title = nullptr;
  if (XFetchName(d, w, &title) && title) {
    const bool match = std::strcmp(title, name) == 0;
    XFree(title);
    XWindowAttributes a;
    // Only a window on screen can be looked at.
    if (match && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable && a.c_class == InputOutput) return w;
  }
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count && !found; ++i) found = FindWindow(d, children[i], name);
    if (children) XFree(children);
  }
  return found;
}

// Counts of pixel kinds in the middle of the show's window (of the screen while it has none).
struct Shot {
  int blue = 0, green = 0, grey = 0, black = 0, total = 0;
  uint64_t hash = 0;  // tells one picture from another
};

Shot Screenshot(Display* d) {
  Shot s;
  Window root = FindWindow(d, DefaultRootWindow(d), "retrace");
  if (!root) root = DefaultRootWindow(d);
  XWindowAttributes a;
  XGetWindowAttributes(d, root, &a);
  XImage* image = XGetImage(d, root, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes,
                            ZPixmap);
  if (!image) return s;
  for (int y = a.height / 8; y < a.height * 7 / 8; y += 3) {
    for (int x = a.width / 8; x < a.width * 7 / 8; x += 3) {
      const unsigned long p = XGetPixel(image, x, y);
      const int r = static_cast<int>((p >> 16) & 0xFF), g = static_cast<int>((p >> 8) & 0xFF),
                b = static_cast<int>(p & 0xFF);
      ++s.total;
      s.hash = s.hash * 1099511628211ull + p;
      if (b > 120 && r < 80 && g < 80) ++s.blue;
      if (g > r + 10 && g > b + 10) ++s.green;
      if (r > 120 && std::abs(r - g) < 12 && std::abs(g - b) < 12) ++s.grey;
      if (r < 16 && g < 16 && b < 16) ++s.black;
    }
  }
  XDestroyImage(image);
  return s;
}

void Key(Display* d, KeySym sym) {
  const KeyCode code = XKeysymToKeycode(d, sym);
  XTestFakeKeyEvent(d, code, True, 0);
  XFlush(d);
  std::this_thread::sleep_for(60ms);
  XTestFakeKeyEvent(d, code, False, 0);
  XFlush(d);
  std::this_thread::sleep_for(200ms);
}

// What a window manager sends when the close button is pressed.
void Close(Display* d) {
  const Window w = FindWindow(d, DefaultRootWindow(d), "retrace");
  ASSERT_NE(w, 0u);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
  XFlush(d);
}

// Waits until the screen satisfies `ok`; returns the last shot.
template <typename Pred>
Shot WaitFor(Display* d, Pred ok, std::chrono::milliseconds limit = 8000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  Shot s;
  while (std::chrono::steady_clock::now() < end) {
    s = Screenshot(d);
    if (ok(s)) return s;
    std::this_thread::sleep_for(100ms);
  }
  return s;
}

TEST(Window, SetupScreenThenGraphicsThenCredits) {
  Xserver x;
  if (!x.Start()) GTEST_SKIP() << "Xvfb is not installed";
  Display* d = x.Connect();
  ASSERT_NE(d, nullptr);
  const std::string outPath = testing::TempDir() + "window_out.txt";
  const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Child show = Spawn({Program}, {"DISPLAY=" + x.Display(), "SDL_AUDIODRIVER=dummy", LeakOptions}, out, -1);
  close(out);

  // The setup screen: mostly the blue of its background and box.
  Shot setup = WaitFor(d, [](const Shot& s) { return s.blue > s.total / 2; });
  EXPECT_GT(setup.blue, setup.total / 2) << "no setup screen";
  // The setup screen follows its keys: the selection moves down a line.
  Key(d, XK_Down);
  const Shot moved = WaitFor(d, [&](const Shot& s) { return s.hash != setup.hash; });
  EXPECT_NE(moved.hash, setup.hash) << "the setup screen did not follow the key";
  EXPECT_GT(moved.blue, moved.total / 2);
  Key(d, XK_Return);

  // Mode 13h: the scenes in green, no blue left.
  Shot graphics = WaitFor(d, [](const Shot& s) { return s.blue == 0 && s.green > s.total / 10; });
  EXPECT_EQ(graphics.blue, 0);
  EXPECT_GT(graphics.green, graphics.total / 10) << "no graphics";

  // Four Escs end the four scenes; the credits are text on black.
  for (int i = 0; i < 4; ++i) Key(d, XK_Escape);
  Shot credits = WaitFor(d, [](const Shot& s) { return s.green == 0 && s.grey > 0 && s.black > s.total * 8 / 10; });
  EXPECT_EQ(credits.green, 0);
  EXPECT_GT(credits.grey, 0) << "no credit text";
  EXPECT_GT(credits.black, credits.total * 8 / 10);

  // The credits stay until a key.
  std::this_thread::sleep_for(500ms);
  int status = 0;
  EXPECT_EQ(waitpid(show.pid, &status, WNOHANG), 0) << "the window closed before a key";
  Key(d, XK_space);
  EXPECT_EQ(WaitExit(show.pid, 10000ms), 0);
  XCloseDisplay(d);
  const std::string stdoutText = ReadAll(outPath);
  EXPECT_NE(stdoutText.find("minimalistic greetspart:\a error while using brains.\n"), std::string::npos);
}

TEST(Window, ClosingTheWindowEndsTheRunThroughShutdown) {
  Xserver x;
  if (!x.Start()) GTEST_SKIP() << "Xvfb is not installed";
  Display* d = x.Connect();
  ASSERT_NE(d, nullptr);
  const std::string outPath = testing::TempDir() + "window_close_out.txt";
  const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Child show = Spawn({Program}, {"DISPLAY=" + x.Display(), "SDL_AUDIODRIVER=dummy", LeakOptions}, out, -1);
  close(out);
  WaitFor(d, [](const Shot& s) { return s.blue > s.total / 2; });
  Key(d, XK_Return);
  WaitFor(d, [](const Shot& s) { return s.green > s.total / 10; });
  Close(d);
  EXPECT_EQ(WaitExit(show.pid, 10000ms), 0);
  XCloseDisplay(d);
  EXPECT_NE(ReadAll(outPath).find("minimalistic greetspart:"), std::string::npos) << "credits not written";
}

// With SDL's dummy drivers there is no screen to look at, but every thread runs: show, timer,
// presenter and audio. A quit request ends the run through its normal shutdown.
TEST(Window, DummyDriversRunAndQuitThroughShutdown) {
  const std::string outPath = testing::TempDir() + "dummy_out.txt";
  const std::string errPath = testing::TempDir() + "dummy_err.txt";
  const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Child show = Spawn({Program}, {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy", LeakOptions}, out, err);
  close(out);
  close(err);
  std::this_thread::sleep_for(1500ms);
  kill(show.pid, SIGTERM);
  EXPECT_EQ(WaitExit(show.pid, 20000ms), 0) << ReadAll(errPath);
  EXPECT_NE(ReadAll(outPath).find("minimalistic greetspart:"), std::string::npos) << "credits not written";
}

TEST(Window, NoDisplayIsOneLineAndExitCodeOne) {
  const std::string errPath = testing::TempDir() + "nodisplay_err.txt";
  const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int devnull = open("/dev/null", O_WRONLY);
  Child show = Spawn({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER=x11", Program}, {}, devnull, err);
  close(err);
  close(devnull);
  EXPECT_EQ(WaitExit(show.pid, 10000ms), 1);
  const std::string text = ReadAll(errPath);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(text.rfind("retrace: no display", 0), 0u) << text;
}

}  // namespace
