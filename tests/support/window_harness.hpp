// What the window tests share: the program started as a child with its own environment, an X
// server of the test's own (bare, or with a window manager), screenshots and keys through
// XTest. Header-only; each window test links X11 and XTest.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

// Xlib's macros (None, Bool, ...) clash with GoogleTest's names: include it last.
#include "tests/support/scratch.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace retrace::window_testing {

using namespace std::chrono_literals;

inline const std::string Program = RETRACE_BINARY_DIR "/retrace";
// For sanitizer builds: leaks that system libraries leave behind are not ours.
// (Each run of the program gets it; the ThreadSanitizer build reads its own in it too.)
inline const std::string LeakOptions = "LSAN_OPTIONS=print_suppressions=0:suppressions=" RETRACE_SOURCE_DIR "/tests/lsan.supp";
inline const std::string ThreadOptions = "TSAN_OPTIONS=suppressions=" RETRACE_SOURCE_DIR "/tests/tsan.supp";
// Runs that load OpenGL: Mesa leaves allocations behind in modules it unloads at exit, which
// the leak checker cannot name (and so cannot be told to ignore). Memory errors are still
// caught; the leak check is done by every other run.
inline const std::string OpenGlLeakOptions = "ASAN_OPTIONS=detect_leaks=0";

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline int Lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// The program (or another command) as a child: `env` entries are added to the test's
// environment (NAME= alone removes NAME); stdout and stderr go to files.
struct Child {
  pid_t pid = -1;
  std::string out, err;  // the files
  std::string Stdout() const { return ReadAll(out); }
  std::string Stderr() const { return ReadAll(err); }
};

inline Child Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& name) {
  Child child;
  child.out = retrace::testing::ScratchPath(name + "_out.txt");
  child.err = retrace::testing::ScratchPath(name + "_err.txt");
  const int out = open(child.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = open(child.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  child.pid = fork();
  if (child.pid == 0) {
    putenv(strdup(ThreadOptions.c_str()));
    for (const auto& e : env) {
      const size_t eq = e.find('=');
      if (eq + 1 == e.size()) unsetenv(e.substr(0, eq).c_str());
      else putenv(strdup(e.c_str()));
    }
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out);
  close(err);
  return child;
}

// How a child ended: its exit code, the signal that killed it, or still running when the wait
// ran out (it is then killed). Compared with a number, only an exit with that code is equal: a
// program killed by SIGTERM is not one that handled it and ended with 143.
struct Ending {
  enum Kind { Exited, Killed, StillRunning } kind = StillRunning;
  int value = 0;  // the exit code or the signal
  bool operator==(int code) const { return kind == Exited && value == code; }
};
inline std::ostream& operator<<(std::ostream& o, const Ending& e) {
  switch (e.kind) {
    case Ending::Exited: return o << "exit code " << e.value;
    case Ending::Killed: return o << "killed by signal " << e.value << " (" << strsignal(e.value) << ")";
    case Ending::StillRunning: break;
  }
  return o << "still running when the wait ran out";
}

inline Ending WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? Ending{Ending::Exited, WEXITSTATUS(status)} : Ending{Ending::Killed, WTERMSIG(status)};
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return Ending{};
}

inline bool Running(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == 0;
}

// An X server of the test's own, optionally with a window manager (openbox) on it; `options`
// go to Xvfb as well.
class Xserver {
 public:
  bool Start(const std::string& size = "1024x768", bool windowManager = false,
             const std::vector<std::string>& options = {}) {
    if (system("command -v Xvfb >/dev/null 2>&1") != 0) return false;
    // A display number nobody uses, checked in the socket table too: X servers of other
    // processes on the machine may share the abstract socket names without sharing /tmp.
    for (int attempt = 0; attempt < 20; ++attempt) {
      const int number = FreeNumber(100 + (static_cast<int>(getpid()) * 7 + attempt * 13) % 800);
      if (StartOn(number, size, options)) return !windowManager || StartWindowManager();
    }
    return false;
  }
  ~Xserver() {
    if (wm_ > 0) {
      kill(wm_, SIGTERM);
      waitpid(wm_, nullptr, 0);
    }
    Kill(SIGTERM);
  }
  // Ends the server (the test's "the X server died").
  void Kill(int signal) {
    if (pid_ <= 0) return;
    kill(pid_, signal);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  const std::string& Name() const { return display_; }
  // Connects, giving a server under load time to accept. Windows the tests look at may go
  // while they look: a failed request is not the test's end.
  ::Display* Connect() const {
    XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
    for (int i = 0; i < 400; ++i) {
      if (::Display* d = XOpenDisplay(display_.c_str())) return d;
      std::this_thread::sleep_for(50ms);
    }
    return nullptr;
  }

 private:
  static bool InUse(int number) {
    const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
    std::ifstream sockets("/proc/net/unix");
    for (std::string line; std::getline(sockets, line);) {
      const size_t at = line.rfind(' ');
      if (at == std::string::npos) continue;
      const std::string path = line.substr(at + 1);
      if (path == name || path == "@" + name) return true;
    }
    return access(("/tmp/.X" + std::to_string(number) + "-lock").c_str(), F_OK) == 0;
  }
  static int FreeNumber(int from) {
    for (int n = from; n < from + 200; ++n)
      if (!InUse(n)) return n;
    return from;
  }
  bool StartOn(int number, const std::string& size, const std::vector<std::string>& options) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      const std::string screen = size + "x24";
      const std::string name = ":" + std::to_string(number);
      const int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      std::vector<const char*> argv = {"Xvfb",          name.c_str(), "-displayfd", fd.c_str(), "-screen", "0",
                                       screen.c_str(), "-nolisten",  "tcp"};
      for (const std::string& o : options) argv.push_back(o.c_str());
      argv.push_back(nullptr);
      execvp("Xvfb", const_cast<char* const*>(argv.data()));
      _exit(127);
    }
    close(fds[1]);
    // The server writes its number and a line end once it accepts connections, nothing when
    // it gave up. It dies when it cannot write both: the pipe stays open until the line end.
    std::string line;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    if (line.empty()) {
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return false;
    }
    display_ = ":" + std::to_string(number);
    return true;
  }

  bool StartWindowManager() {
    if (system("command -v openbox >/dev/null 2>&1") != 0) return false;
    wm_ = fork();
    if (wm_ == 0) {
      setenv("DISPLAY", display_.c_str(), 1);
      const int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Running once it has put up its check window (as window managers announce themselves).
    ::Display* d = Connect();
    if (!d) return false;
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      up = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &items, &after,
                              &data) == Success &&
           items == 1;
      if (data) XFree(data);
      if (!up) std::this_thread::sleep_for(50ms);
    }
    // The check window is up early in the manager's start; a window mapped before it reads
    // events can go unmanaged (it stays unmapped for good). Ready means it has taken a window of
    // ours: mapped until it is framed (reparented), mapped again now and then in case the first
    // request went unseen.
    if (up) up = Manages(d);
    XCloseDisplay(d);
    if (!up) ADD_FAILURE() << "openbox started but did not come to manage windows within 60 s";
    return up;
  }

  static bool Manages(::Display* d) {
    const Window root = DefaultRootWindow(d);
    const Window probe = XCreateSimpleWindow(d, root, 0, 0, 16, 16, 0, 0, 0);
    bool framed = false;
    const auto end = std::chrono::steady_clock::now() + 60000ms;
    for (int i = 0; !framed && std::chrono::steady_clock::now() < end; ++i) {
      if (i % 20 == 0) {
        XUnmapWindow(d, probe);
        XMapWindow(d, probe);
        XSync(d, False);
      }
      std::this_thread::sleep_for(50ms);
      Window r = 0, parent = 0, *children = nullptr;
      unsigned count = 0;
      if (XQueryTree(d, probe, &r, &parent, &children, &count)) framed = parent != root;
      if (children) XFree(children);
    }
    XDestroyWindow(d, probe);
    XSync(d, False);
    return framed;
  }

  pid_t pid_ = -1;
  pid_t wm_ = -1;
  std::string display_;
};

inline Window FindWindow(Display* d, Window w, const char* name) {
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

inline Window ShowWindow(Display* d) { return FindWindow(d, DefaultRootWindow(d), "retrace"); }

// The window's place on the screen and its size (the client area, without a frame).
struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Geometry&) const = default;
};
inline std::ostream& operator<<(std::ostream& o, const Geometry& g) {
  return o << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}
inline Geometry WindowGeometry(Display* d, Window w) {
  XWindowAttributes a{};
  if (!w || !XGetWindowAttributes(d, w, &a)) return {};
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  return Geometry{x, y, a.width, a.height};
}

// Pixels 0xRRGGBB of a rectangle of the screen.
struct Picture {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;
  uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)]; }
};
inline Picture Grab(Display* d, Geometry g) {
  Picture p;
  // Only what lies on the screen can be read.
  const int screenWidth = DisplayWidth(d, DefaultScreen(d)), screenHeight = DisplayHeight(d, DefaultScreen(d));
  const int right = std::min(g.x + g.width, screenWidth), bottom = std::min(g.y + g.height, screenHeight);
  g.x = std::max(g.x, 0);
  g.y = std::max(g.y, 0);
  g.width = right - g.x;
  g.height = bottom - g.y;
  if (g.width <= 0 || g.height <= 0) return p;
  XImage* image = XGetImage(d, DefaultRootWindow(d), g.x, g.y, static_cast<unsigned>(g.width),
                            static_cast<unsigned>(g.height), AllPlanes, ZPixmap);
  if (!image) return p;
  p.width = g.width;
  p.height = g.height;
  p.pixels.resize(static_cast<size_t>(g.width) * static_cast<size_t>(g.height));
  for (int y = 0; y < g.height; ++y)
    for (int x = 0; x < g.width; ++x)
      p.pixels[static_cast<size_t>(y) * static_cast<size_t>(g.width) + static_cast<size_t>(x)] =
          static_cast<uint32_t>(XGetPixel(image, x, y) & 0xFFFFFF);
  XDestroyImage(image);
  return p;
}
inline Geometry Screen(Display* d) {
  return Geometry{0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
}

// Counts of pixel kinds in the middle of the show's window (of the screen while it has none).
struct Shot {
  int blue = 0, green = 0, grey = 0, black = 0, total = 0;
  uint64_t hash = 0;  // tells one picture from another
};
inline bool IsBlue(uint32_t p) { return (p & 0xFF) > 120 && ((p >> 16) & 0xFF) < 80 && ((p >> 8) & 0xFF) < 80; }
inline bool IsBlack(uint32_t p) { return ((p >> 16) & 0xFF) < 16 && ((p >> 8) & 0xFF) < 16 && (p & 0xFF) < 16; }
inline Shot Count(const Picture& p) {
  Shot s;
  for (int y = p.height / 8; y < p.height * 7 / 8; y += 3) {
    for (int x = p.width / 8; x < p.width * 7 / 8; x += 3) {
      const uint32_t px = p.At(x, y);
      const int r = static_cast<int>((px >> 16) & 0xFF), g = static_cast<int>((px >> 8) & 0xFF),
                b = static_cast<int>(px & 0xFF);
      ++s.total;
      s.hash = s.hash * 1099511628211ull + px;
      if (IsBlue(px)) ++s.blue;
      if (g > r + 10 && g > b + 10) ++s.green;
      if (r > 120 && std::abs(r - g) < 12 && std::abs(g - b) < 12) ++s.grey;
      if (IsBlack(px)) ++s.black;
    }
  }
  return s;
}
inline Shot Screenshot(Display* d) {
  const Window w = ShowWindow(d);
  return Count(Grab(d, w ? WindowGeometry(d, w) : Screen(d)));
}

inline std::ostream& operator<<(std::ostream& o, const Shot& s) {
  return o << "of " << s.total << " pixels " << s.blue << " blue, " << s.green << " green, " << s.grey << " grey, "
           << s.black << " black";
}

// Waits until `ok` holds; returns the last value seen. The limits are generous: a machine whose
// every core is busy starts the program and draws its pictures late.
template <typename Value, typename Pred>
Value WaitUntil(Value (*read)(Display*), Display* d, Pred ok, std::chrono::milliseconds limit = 60000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  Value v = read(d);
  while (!ok(v) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
    v = read(d);
  }
  return v;
}
template <typename Pred>
Shot WaitFor(Display* d, Pred ok, std::chrono::milliseconds limit = 60000ms) {
  return WaitUntil<Shot>(&Screenshot, d, ok, limit);
}
inline bool SetupScreen(const Shot& s) { return s.blue > s.total / 2; }
inline bool Graphics(const Shot& s) { return s.blue == 0 && s.green > s.total / 10; }
inline bool Credits(const Shot& s) { return s.green == 0 && s.grey > 0 && s.black > s.total * 8 / 10; }

// The screen comes to show `what` (a test of a Shot); else what it showed last.
template <typename Pred>
::testing::AssertionResult Shows(Display* d, const char* what, Pred ok, std::chrono::milliseconds limit = 60000ms) {
  const Shot s = WaitFor(d, ok, limit);
  if (ok(s)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no " << what << " within " << limit.count() << " ms; the last picture: " << s
                                       << (ShowWindow(d) ? "" : " (no window)");
}

// Waits until the window has shown `count` new pictures (each look that differs from the one
// before), which only the show's drawing makes, or shows what `done` accepts; false, with what
// was seen, when the limit passes.
inline ::testing::AssertionResult NewPictures(Display* d, int count, const std::function<bool()>& done = nullptr,
                                              std::chrono::milliseconds limit = 60000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  Shot last = Screenshot(d);
  int seen = 0;
  while (seen < count && !(done && done()) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
    const Shot now = Screenshot(d);
    if (now.hash != last.hash) ++seen;
    last = now;
  }
  if (seen >= count || (done && done())) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << seen << " of " << count << " new pictures within " << limit.count()
                                       << " ms; the last: " << last;
}

inline void SendKey(Display* d, KeySym sym, bool down) {
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), down ? True : False, 0);
  XSync(d, False);
}

// A key pressed and released, with `modifier` (a keysym, or 0) held around it, for what the
// program takes as it comes: the setup screen's and the credits' keys (the BIOS queue keeps
// the press), full screen. The server has both when this returns.
inline void Key(Display* d, KeySym sym, KeySym modifier = 0) {
  if (modifier) SendKey(d, modifier, true);
  SendKey(d, sym, true);
  SendKey(d, sym, false);
  if (modifier) SendKey(d, modifier, false);
}

// A key the scenes read as held (Esc, looked at once a frame): pressed while the show draws
// (two new pictures first: the scene has begun, and cleared what an earlier press left), held
// until the show has drawn three more pictures with it down (or `done` holds: after the last
// scene nothing more is drawn), then released.
inline ::testing::AssertionResult SceneKey(Display* d, KeySym sym, const std::function<bool()>& done = nullptr) {
  if (::testing::AssertionResult drawing = NewPictures(d, 2); !drawing) return drawing << " before the key";
  SendKey(d, sym, true);
  ::testing::AssertionResult seen = NewPictures(d, 3, done);
  SendKey(d, sym, false);
  if (!seen) seen << " with the key down";
  return seen;
}

// A key on the final screen closes the window. Right after the credits are printed the show
// may still be ending, and a key then is the show's, not the final screen's: the key is
// pressed again each second until the program has ended.
inline Ending KeyUntilExit(Display* d, pid_t pid, KeySym sym, std::chrono::milliseconds limit = 60000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    Key(d, sym);
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid)
        return WIFEXITED(status) ? Ending{Ending::Exited, WEXITSTATUS(status)} : Ending{Ending::Killed, WTERMSIG(status)};
      std::this_thread::sleep_for(10ms);
    }
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return Ending{};
}

// What a window manager sends when the close button is pressed.
inline void Close(Display* d) {
  const Window w = ShowWindow(d);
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

// Waits until the child's standard output (or error) holds `text`.
inline bool WaitForOutput(const Child& child, const std::string& text, std::chrono::milliseconds limit = 60000ms,
                          bool error = false) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if ((error ? child.Stderr() : child.Stdout()).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Waits until the window's picture stays the same between two looks 100 ms apart (the setup
// screen drawn in full, at the window's final size); returns the picture.
inline Picture Steady(Display* d, std::chrono::milliseconds limit = 60000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  Picture last = Grab(d, WindowGeometry(d, ShowWindow(d)));
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
    Picture now = Grab(d, WindowGeometry(d, ShowWindow(d)));
    if (now.width > 0 && now.width == last.width && now.height == last.height && now.pixels == last.pixels) return now;
    last = std::move(now);
  }
  ADD_FAILURE() << "the picture did not settle within " << limit.count() << " ms";
  return last;
}

inline const std::string CreditsLine = "minimalistic greetspart:\a error while using brains.\n";

// The four Escs that end the four scenes; after the last the show prints its credits.
inline ::testing::AssertionResult EndScenes(Display* d, const Child& show) {
  for (int i = 0; i < 4; ++i) {
    std::function<bool()> done;
    if (i == 3) done = [&] { return show.Stdout().find(CreditsLine) != std::string::npos; };
    if (::testing::AssertionResult r = SceneKey(d, XK_Escape, done); !r) return r << " (Esc " << i + 1 << ")";
  }
  return ::testing::AssertionSuccess();
}

// Waits until the child has `count` threads or more and blocks SIGTERM (its signal watch takes
// it from then on); false, with what was seen, when the limit passes.
inline ::testing::AssertionResult Started(pid_t pid, int count, std::chrono::milliseconds limit = 60000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  const std::string proc = "/proc/" + std::to_string(pid);
  int threads = 0;
  bool blocked = false;
  while (std::chrono::steady_clock::now() < end) {
    threads = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(proc + "/task", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
      ++threads;
    std::ifstream status(proc + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("SigBlk:", 0) == 0) blocked = (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    if (threads >= count && blocked) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(20ms);
  }
  return ::testing::AssertionFailure() << threads << " threads, SIGTERM " << (blocked ? "" : "not ") << "blocked, after "
                                       << limit.count() << " ms";
}

}  // namespace retrace::window_testing
