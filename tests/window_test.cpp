// The real window under Xvfb: the setup screen, mode 13h after Enter, the credits text screen
// after four Escs, and the exit after a key; the close button; signals; the program's options;
// the run without a display.
#include "tests/support/window_harness.hpp"

namespace retrace::window_testing {
namespace {

const std::vector<std::string> Silent = {"SDL_AUDIODRIVER=dummy", LeakOptions};

std::vector<std::string> On(const Xserver& x, std::vector<std::string> env = Silent) {
  env.push_back("DISPLAY=" + x.Name());
  return env;
}

TEST(Window, SetupScreenThenGraphicsThenCredits) {
  Xserver x;
  if (!x.Start()) GTEST_SKIP() << "Xvfb is not installed";
  Display* d = x.Connect();
  ASSERT_NE(d, nullptr);
  Child show = Spawn({Program}, On(x), "window_flow");

  // The setup screen: mostly the blue of its background and box.
  ASSERT_TRUE(Shows(d, "setup screen", SetupScreen));
  Steady(d);  // drawn in full
  const Shot setup = Screenshot(d);
  // The setup screen follows its keys: the selection moves down a line.
  Key(d, XK_Down);
  const Shot moved = WaitFor(d, [&](const Shot& s) { return s.hash != setup.hash; });
  EXPECT_NE(moved.hash, setup.hash) << "the setup screen did not follow the key";
  EXPECT_GT(moved.blue, moved.total / 2);
  Key(d, XK_Return);

  // Mode 13h: the scenes in green, no blue left.
  Shot graphics = WaitFor(d, Graphics);
  EXPECT_EQ(graphics.blue, 0);
  EXPECT_GT(graphics.green, graphics.total / 10) << "no graphics: " << graphics;

  // Four Escs end the four scenes; the credits are text on black.
  ASSERT_TRUE(EndScenes(d, show));
  Shot credits = WaitFor(d, Credits);
  EXPECT_EQ(credits.green, 0);
  EXPECT_GT(credits.grey, 0) << "no credit text: " << credits;
  EXPECT_GT(credits.black, credits.total * 8 / 10);

  // The credits stay until a key.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(Running(show.pid)) << "the window closed before a key";
  EXPECT_EQ(KeyUntilExit(d, show.pid, XK_space), 0);
  XCloseDisplay(d);
  EXPECT_NE(show.Stdout().find(CreditsLine), std::string::npos);
  EXPECT_EQ(show.Stderr(), "");
}

TEST(Window, ClosingTheWindowEndsTheRunThroughShutdown) {
  Xserver x;
  if (!x.Start()) GTEST_SKIP() << "Xvfb is not installed";
  Display* d = x.Connect();
  ASSERT_NE(d, nullptr);
  Child show = Spawn({Program}, On(x), "window_close");
  ASSERT_TRUE(Shows(d, "setup screen", SetupScreen));
  Key(d, XK_Return);
  ASSERT_TRUE(Shows(d, "scene", Graphics));
  Close(d);
  EXPECT_EQ(WaitExit(show.pid, 10000ms), 0);
  XCloseDisplay(d);
  EXPECT_NE(show.Stdout().find(CreditsLine), std::string::npos) << "credits not written";
}

// SIGINT, SIGTERM and SIGHUP end the show through its normal shutdown (the credits are
// printed) and the run with 128 + the signal's number, at any moment: on the setup screen,
// in a scene, and while the credits wait for a key.
TEST(Window, SignalsEndTheRunThroughShutdownWith128PlusTheirNumber) {
  enum Moment { Setup, Scene, CreditsShown };
  struct Case {
    int signal;
    Moment moment;
  };
  const Case cases[] = {{SIGINT, Setup}, {SIGTERM, Scene}, {SIGHUP, Scene}, {SIGINT, CreditsShown}, {SIGHUP, Setup}};
  for (const Case& c : cases) {
    SCOPED_TRACE("signal " + std::to_string(c.signal) + " at moment " + std::to_string(c.moment));
    Xserver x;
    if (!x.Start()) GTEST_SKIP() << "Xvfb is not installed";
    Display* d = x.Connect();
    ASSERT_NE(d, nullptr);
    Child show = Spawn({Program}, On(x), "window_signal");
    ASSERT_TRUE(Shows(d, "setup screen", SetupScreen));
    if (c.moment != Setup) {
      Key(d, XK_Return);
      ASSERT_TRUE(Shows(d, "scene", Graphics));
    }
    if (c.moment == CreditsShown) {
      ASSERT_TRUE(EndScenes(d, show));
      ASSERT_TRUE(WaitForOutput(show, CreditsLine));
    }
    kill(show.pid, c.signal);
    EXPECT_EQ(WaitExit(show.pid, 20000ms), 128 + c.signal);
    EXPECT_NE(show.Stdout().find(CreditsLine), std::string::npos) << "credits not written";
    EXPECT_EQ(show.Stderr(), "");
    XCloseDisplay(d);
  }
}

// With SDL's dummy drivers there is no screen to look at, but the threads run: the main one
// (events, presenter), the signal watch, the show and the timer. A SIGTERM ends the run through
// its normal shutdown.
TEST(Window, DummyDriversRunAndQuitThroughShutdown) {
  Child show = Spawn({Program}, {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy", LeakOptions}, "window_dummy");
  EXPECT_TRUE(Started(show.pid, 4));
  kill(show.pid, SIGTERM);
  EXPECT_EQ(WaitExit(show.pid, 20000ms), 128 + SIGTERM) << show.Stderr();
  EXPECT_NE(show.Stdout().find(CreditsLine), std::string::npos) << "credits not written";
}

// No display reachable: one line naming the cause, exit code 1, at once. SDL's offscreen
// driver is not taken in its place unless SDL_VIDEODRIVER names it.
TEST(Window, NoDisplayIsOneLineAndExitCodeOne) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    const char* cause;
  };
  const Case cases[] = {
      {"nothing set", {"DISPLAY=", "WAYLAND_DISPLAY=", "SDL_VIDEODRIVER="}, "DISPLAY is not set"},
      {"a display nobody serves", {"DISPLAY=:59", "WAYLAND_DISPLAY=", "SDL_VIDEODRIVER="}, "\":59\""},
      {"x11 asked for, no DISPLAY", {"DISPLAY=", "WAYLAND_DISPLAY=", "SDL_VIDEODRIVER=x11"}, "SDL_VIDEODRIVER=x11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = c.env;
    env.push_back("SDL_AUDIODRIVER=dummy");
    env.push_back(LeakOptions);
    const auto start = std::chrono::steady_clock::now();
    Child show = Spawn({Program}, env, "window_nodisplay");
    EXPECT_EQ(WaitExit(show.pid, 10000ms), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
    const std::string text = show.Stderr();
    EXPECT_EQ(Lines(text), 1) << text;
    EXPECT_EQ(text.rfind("retrace: no display", 0), 0u) << text;
    EXPECT_NE(text.find(c.cause), std::string::npos) << text;
    EXPECT_EQ(show.Stdout(), "") << "the show ran";
  }
}

// The program's options: --help lists them, the keys and the variable; a wrong one is one
// line on stderr and exit code 2, before any window opens.
TEST(Window, OptionsHelpAndRefusals) {
  {
    Child help = Spawn({Program, "--help"}, {"DISPLAY="}, "window_help");
    EXPECT_EQ(WaitExit(help.pid, 5000ms), 0);
    const std::string text = help.Stdout();
    for (const char* item : {"--fullscreen", "--window WxH", "--help", "F11", "Alt+Enter", "Esc", "RETRACE_PRESENT"})
      EXPECT_NE(text.find(item), std::string::npos) << item;
  }
  const std::vector<std::vector<std::string>> wrong = {
      {"--frobnicate"}, {"show"},           {"--window"},          {"--window", "640"},
      {"--window", "0x480"}, {"--window", "640x-480"}, {"--window", "99999x480"}, {"--window", "159x120"},
      {"--window", "640x480", "--window", "800x600"}, {"--fullscreen", "--fullscreen"}, {"--window=12x12"},
  };
  for (const auto& args : wrong) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    std::vector<std::string> argv = {Program};
    argv.insert(argv.end(), args.begin(), args.end());
    Child run = Spawn(argv, {"DISPLAY=", "SDL_VIDEODRIVER="}, "window_wrong");
    EXPECT_EQ(WaitExit(run.pid, 5000ms), 2);
    const std::string text = run.Stderr();
    EXPECT_EQ(Lines(text), 1) << text;
    EXPECT_EQ(text.rfind("retrace: ", 0), 0u) << text;
  }
  // A wrong RETRACE_PRESENT is refused the same way.
  Child run = Spawn({Program}, {"DISPLAY=", "RETRACE_PRESENT=vulkan"}, "window_wrong_present");
  EXPECT_EQ(WaitExit(run.pid, 5000ms), 2);
  EXPECT_EQ(Lines(run.Stderr()), 1) << run.Stderr();
}

// Standard output that cannot take the console text: one line on stderr and exit code 1.
// The device is one of the test's own (char 1,7 behaves as /dev/full).
TEST(Window, ConsoleTextThatCannotBeWrittenEndsWithOne) {
  const std::string full = retrace::testing::ScratchPath("window_full_device");
  unlink(full.c_str());
  if (mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) GTEST_SKIP() << "cannot make a device node here";
  const std::string err = retrace::testing::ScratchPath("window_full_err.txt");
  pid_t pid = fork();
  if (pid == 0) {
    const int out = open(full.c_str(), O_WRONLY);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(e, 2);
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    execl(Program.c_str(), Program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  EXPECT_TRUE(Started(pid, 4));
  kill(pid, SIGTERM);
  // The quit goes through the shutdown, whose credits cannot be written: that failure wins.
  EXPECT_EQ(WaitExit(pid, 20000ms), 1);
  const std::string text = ReadAll(err);
  EXPECT_EQ(Lines(text), 1) << text;
  EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
  struct stat st{};
  ASSERT_EQ(stat(full.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device node was replaced";
  unlink(full.c_str());
}

}  // namespace
}  // namespace retrace::window_testing
