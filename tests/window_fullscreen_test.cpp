// Full screen under a window manager (openbox) and on a bare X server: F11 and Alt+Enter cover
// the screen with the picture centred at 4:3 and hide the pointer; a second press gives the
// window back at its size. --fullscreen starts that way, --window WxH at a size.
#include "tests/support/window_harness.hpp"

#include <X11/extensions/Xfixes.h>

namespace retrace::window_testing {
namespace {

// A 16:9 screen: the 4:3 picture is 960 × 720 at x = 160, black bars left and right.
const std::string ScreenSize = "1280x720";
constexpr int PictureLeft = 160, PictureRight = 1120;

std::vector<std::string> On(const Xserver& x, const char* present = "cpu") {
  std::vector<std::string> env = {"DISPLAY=" + x.Name(), "SDL_AUDIODRIVER=dummy",
                                  std::string("RETRACE_PRESENT=") + present, LeakOptions};
  if (std::string(present) == "gpu") env.push_back(OpenGlLeakOptions);
  return env;
}

Geometry ShownGeometry(Display* d) { return WindowGeometry(d, ShowWindow(d)); }

// The pointer, put over the middle of the screen, shows a cursor with any pixel not clear.
bool PointerVisible(Display* d) {
  XTestFakeMotionEvent(d, DefaultScreen(d), 640, 360, 0);
  XSync(d, False);
  XFixesCursorImage* cursor = XFixesGetCursorImage(d);
  if (!cursor) return true;
  bool visible = false;
  for (int i = 0; i < cursor->width * cursor->height; ++i) visible |= (cursor->pixels[i] >> 24) != 0;
  XFree(cursor);
  return visible;
}

// Whether the pointer comes to be shown (or hidden): the program changes it after it changed
// the window.
::testing::AssertionResult Pointer(Display* d, bool visible) {
  if (WaitUntil<bool>(&PointerVisible, d, [&](bool now) { return now == visible; }) == visible)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the pointer stayed " << (visible ? "hidden" : "visible");
}

// The setup screen fills the middle 4:3 of the screen; both bars are black.
::testing::AssertionResult PictureCentredAtFourByThree(Display* d) {
  const Picture p = Grab(d, Screen(d));
  if (p.width != 1280) return ::testing::AssertionFailure() << "the screen is " << p.width << " wide";
  int barPixels = 0, barNotBlack = 0;
  uint64_t blueInside = 0, inside = 0;
  for (int y = 0; y < p.height; y += 4) {
    for (int x = 0; x < p.width; x += 2) {
      const uint32_t px = p.At(x, y);
      if (x < PictureLeft || x >= PictureRight) {
        ++barPixels;
        barNotBlack += !IsBlack(px);
      } else {
        ++inside;
        blueInside += px & 0xFF;
      }
    }
  }
  if (barNotBlack != 0) return ::testing::AssertionFailure() << barNotBlack << " of " << barPixels << " pixels in the bars are not black";
  if (blueInside / inside <= 60u) return ::testing::AssertionFailure() << "the picture is not there";
  // The picture reaches its edges: the columns just inside them are not black everywhere.
  for (int x : {PictureLeft, PictureRight - 1}) {
    int lit = 0;
    for (int y = 0; y < p.height; ++y) lit += !IsBlack(p.At(x, y));
    if (lit <= p.height / 4) return ::testing::AssertionFailure() << "column " << x << " has " << lit << " lit pixels";
  }
  return ::testing::AssertionSuccess();
}

// The picture at the new size: drawn once the program has seen the window's new size.
::testing::AssertionResult ComesCentredAtFourByThree(Display* d) {
  const auto end = std::chrono::steady_clock::now() + 60000ms;
  ::testing::AssertionResult r = PictureCentredAtFourByThree(d);
  while (!r && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
    r = PictureCentredAtFourByThree(d);
  }
  return r;
}

TEST(WindowFullscreen, KeysCoverTheScreenAndASecondPressGivesTheWindowBack) {
  struct Case {
    const char* name;
    bool windowManager;
    KeySym key, modifier;
    const char* present;
  };
  const Case cases[] = {
      {"F11, bare X", false, XK_F11, 0, "cpu"},
      {"Alt+Enter, bare X", false, XK_Return, XK_Alt_L, "cpu"},
      {"F11, openbox", true, XK_F11, 0, "cpu"},
      {"Alt+Enter, openbox", true, XK_Return, XK_Alt_L, "cpu"},
      {"F11, openbox, GPU presenter", true, XK_F11, 0, "gpu"},
      {"Alt+Enter, bare X, GPU presenter", false, XK_Return, XK_Alt_L, "gpu"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Xserver x;
    if (!x.Start(ScreenSize, c.windowManager)) GTEST_SKIP() << "Xvfb or openbox is not installed";
    Display* d = x.Connect();
    ASSERT_NE(d, nullptr);
    Child show = Spawn({Program}, On(x, c.present), "fullscreen");
    ASSERT_TRUE(Shows(d, "setup screen", SetupScreen));
    const Geometry windowed = ShownGeometry(d);
    EXPECT_EQ(windowed.width, 640);
    EXPECT_EQ(windowed.height, 480);
    EXPECT_TRUE(Pointer(d, true));

    Key(d, c.key, c.modifier);
    const Geometry full{0, 0, 1280, 720};
    EXPECT_EQ(WaitUntil<Geometry>(&ShownGeometry, d, [&](const Geometry& g) { return g == full; }), full);
    EXPECT_TRUE(ComesCentredAtFourByThree(d));
    EXPECT_TRUE(Pointer(d, false)) << "in full screen";

    Key(d, c.key, c.modifier);
    const Geometry back = WaitUntil<Geometry>(&ShownGeometry, d, [&](const Geometry& g) { return g.width == 640; });
    EXPECT_EQ(back.width, 640);
    EXPECT_EQ(back.height, 480);
    EXPECT_TRUE(Pointer(d, true));
    // Still the setup screen, and still running.
    EXPECT_TRUE(Shows(d, "setup screen", SetupScreen));
    kill(show.pid, SIGTERM);
    EXPECT_EQ(WaitExit(show.pid, 20000ms), 128 + SIGTERM);
    EXPECT_EQ(show.Stderr(), "");
    XCloseDisplay(d);
  }
}

TEST(WindowFullscreen, OptionsStartInFullScreenOrAtASize) {
  struct Case {
    const char* name;
    bool windowManager;
    std::vector<std::string> args;
    Geometry expected;  // x and y checked only for full screen
    bool pointer;
  };
  const Case cases[] = {
      {"--fullscreen, bare X", false, {"--fullscreen"}, {0, 0, 1280, 720}, false},
      {"--fullscreen, openbox", true, {"--fullscreen"}, {0, 0, 1280, 720}, false},
      {"--window 800x600, bare X", false, {"--window", "800x600"}, {-1, -1, 800, 600}, true},
      {"--window=1000x700, openbox", true, {"--window=1000x700"}, {-1, -1, 1000, 700}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Xserver x;
    if (!x.Start(ScreenSize, c.windowManager)) GTEST_SKIP() << "Xvfb or openbox is not installed";
    Display* d = x.Connect();
    ASSERT_NE(d, nullptr);
    std::vector<std::string> argv = {Program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child show = Spawn(argv, On(x), "fullscreen_option");
    ASSERT_TRUE(Shows(d, "setup screen", SetupScreen));
    const Geometry g = WaitUntil<Geometry>(&ShownGeometry, d, [&](const Geometry& now) {
      return now.width == c.expected.width && now.height == c.expected.height;
    });
    EXPECT_EQ(g.width, c.expected.width);
    EXPECT_EQ(g.height, c.expected.height);
    if (c.expected.x >= 0) {
      EXPECT_EQ(g.x, 0);
      EXPECT_EQ(g.y, 0);
      EXPECT_TRUE(ComesCentredAtFourByThree(d));
    }
    EXPECT_TRUE(Pointer(d, c.pointer));
    kill(show.pid, SIGTERM);
    EXPECT_EQ(WaitExit(show.pid, 20000ms), 128 + SIGTERM);
    XCloseDisplay(d);
  }
}

}  // namespace
}  // namespace retrace::window_testing
