// retrace.exe under wine on an X server of its own: the setup screen, scene 1 after Enter, the
// credits after four Escs, the end with 0 after a key, the credits on standard output. A native
// program built by the Linux build and run by the Windows build's tests, given
//   RETRACE_WINE_RUN (scripts/wine-run.sh), RETRACE_WINE_PREFIX (a prefix of this test's own:
//   its wine server and desktop are started on this test's display), RETRACE_WINDOWS_EXE,
//   and RETRACE_SCREENSHOTS (a folder for the three screenshots, as PPM).
#include <fstream>

#include "tests/support/window_harness.hpp"

namespace retrace::window_testing {
namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The show's window (or the screen) as a PPM file, for a person to look at.
void Keep(Display* d, const std::string& name) {
  const std::string folder = Env("RETRACE_SCREENSHOTS");
  if (folder.empty()) return;
  const Window w = ShowWindow(d);
  const Picture p = Grab(d, w ? WindowGeometry(d, w) : Screen(d));
  std::ofstream out(folder + "/" + name + ".ppm", std::ios::binary);
  out << "P6\n" << p.width << " " << p.height << "\n255\n";
  for (const uint32_t px : p.pixels) {
    const char rgb[3] = {static_cast<char>(px >> 16), static_cast<char>(px >> 8), static_cast<char>(px)};
    out.write(rgb, 3);
  }
}

TEST(WindowUnderWine, SetupScreenThenSceneOneThenCredits) {
  const std::string run = Env("RETRACE_WINE_RUN"), prefix = Env("RETRACE_WINE_PREFIX"), exe = Env("RETRACE_WINDOWS_EXE");
  ASSERT_FALSE(run.empty() || prefix.empty() || exe.empty()) << "RETRACE_WINE_RUN, RETRACE_WINE_PREFIX, RETRACE_WINDOWS_EXE";
  Xserver x;
  ASSERT_TRUE(x.Start()) << "no X server (Xvfb)";
  Display* d = x.Connect();
  ASSERT_NE(d, nullptr);
  // A stale server of the prefix would keep the display of an earlier run.
  WaitExit(Spawn({run, "--stop-server", prefix}, {}, "wine_stop_before").pid, 60000ms);
  Child show = Spawn({run, prefix, exe}, {"RETRACE_WINE_DISPLAY=" + x.Name()}, "wine_window");

  // Wine starts its desktop first: generous limits on a busy machine.
  const Shot setup = WaitFor(d, SetupScreen, 180000ms);
  Keep(d, "wine-setup");
  ASSERT_TRUE(SetupScreen(setup)) << "no setup screen: blue " << setup.blue << " of " << setup.total
                                  << "; stderr: " << show.Stderr();
  Key(d, XK_Return);
  const Shot scene = WaitFor(d, Graphics, 60000ms);
  Keep(d, "wine-scene1");
  EXPECT_TRUE(Graphics(scene)) << "no scene 1: blue " << scene.blue << ", green " << scene.green << " of " << scene.total;
  // Esc is read as held, once a frame: each press is held until the show has drawn with it down
  // (a tap can fall between two frames on a busy machine and go unseen).
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(SceneKey(d, XK_Escape)) << "Esc " << i + 1;
  ASSERT_TRUE(SceneKey(d, XK_Escape, [d] { return Credits(Screenshot(d)); })) << "Esc 4";
  const Shot credits = WaitFor(d, Credits, 60000ms);
  Keep(d, "wine-credits");
  EXPECT_TRUE(Credits(credits)) << "no credits: green " << credits.green << ", grey " << credits.grey << ", black "
                                << credits.black << " of " << credits.total;
  // The credits are on the screen a moment before the show reads its key: pressed until it ends.
  EXPECT_EQ(KeyUntilExit(d, show.pid, XK_space, 120000ms), 0);
  XCloseDisplay(d);
  std::string out = show.Stdout();
  out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());  // the console's CRLF
  EXPECT_NE(out.find(CreditsLine), std::string::npos) << out;
  WaitExit(Spawn({run, "--stop-server", prefix}, {}, "wine_stop_after").pid, 60000ms);
}

}  // namespace
}  // namespace retrace::window_testing
