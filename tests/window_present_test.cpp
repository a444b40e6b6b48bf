// The two presenters draw the same picture. RETRACE_PRESENT=gpu forces the GPU presenter (here
// Mesa's software OpenGL under Xvfb: enough to prove the picture, not its speed), =cpu the
// CPU scaler; by default a software renderer means the CPU. Screenshots of the setup screen
// agree within 2 per channel at several window sizes.
#include "tests/support/window_harness.hpp"

namespace retrace::window_testing {
namespace {

// Whether the running program has OpenGL loaded: the GPU presenter needs it, the CPU one never
// loads it.
bool OpenGlLoaded(pid_t pid) {
  const std::string maps = ReadAll("/proc/" + std::to_string(pid) + "/maps");
  return maps.find("libGLX") != std::string::npos || maps.find("libGL.so") != std::string::npos;
}

struct Shown {
  Picture picture;
  bool openGl = false;
  std::string err;
};

// The setup screen as shown by one run, the window's area only.
Shown SetupScreenShown(const Xserver& x, Display* d, const std::string& present, const std::vector<std::string>& args) {
  Shown run;
  std::vector<std::string> argv = {Program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = {"DISPLAY=" + x.Name(), "SDL_AUDIODRIVER=dummy", LeakOptions};
  if (present == "gpu") env.push_back(OpenGlLeakOptions);
  env.push_back(present.empty() ? "RETRACE_PRESENT=" : "RETRACE_PRESENT=" + present);
  Child show = Spawn(argv, env, "present_" + present);
  EXPECT_TRUE(Shows(d, "setup screen", SetupScreen)) << present;
  run.picture = Steady(d);
  run.openGl = OpenGlLoaded(show.pid);
  kill(show.pid, SIGTERM);
  EXPECT_EQ(WaitExit(show.pid, 20000ms), 128 + SIGTERM);
  run.err = show.Stderr();
  return run;
}

struct Difference {
  int most = 0;     // the largest difference of one channel
  long pixels = 0;  // pixels that differ at all
};
Difference Compare(const Picture& a, const Picture& b) {
  Difference d;
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  if (a.pixels.size() != b.pixels.size()) return Difference{255, -1};
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    int most = 0;
    for (int shift : {0, 8, 16})
      most = std::max(most, std::abs(static_cast<int>((a.pixels[i] >> shift) & 0xFF) -
                                     static_cast<int>((b.pixels[i] >> shift) & 0xFF)));
    d.most = std::max(d.most, most);
    d.pixels += most != 0;
  }
  return d;
}

TEST(WindowPresent, TheGpuPresenterShowsWhatTheCpuScalerDoes) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"640 x 480", {}},
      {"1000 x 700, letterboxed, enlarged 2 then smoothed", {"--window", "1000x700"}},
      {"1280 x 960, enlarged 3 then smoothed", {"--window", "1280x960"}},
      {"full screen 1440 x 900", {"--fullscreen"}},
  };
  Xserver x;
  if (!x.Start("1440x900")) GTEST_SKIP() << "Xvfb is not installed";
  Display* d = x.Connect();
  ASSERT_NE(d, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Shown cpu = SetupScreenShown(x, d, "cpu", c.args);
    const Shown gpu = SetupScreenShown(x, d, "gpu", c.args);
    EXPECT_FALSE(cpu.openGl) << "the CPU presenter loaded OpenGL";
    EXPECT_TRUE(gpu.openGl) << "the GPU presenter did not run";
    EXPECT_EQ(gpu.err, "");
    ASSERT_GT(cpu.picture.width, 0);
    const Difference diff = Compare(cpu.picture, gpu.picture);
    EXPECT_LE(diff.most, 2) << diff.pixels << " pixels differ";
  }
  XCloseDisplay(d);
}

// Mesa's renderer here is software: left to itself the program scales on the CPU, pixel for
// pixel what RETRACE_PRESENT=cpu shows, while the forced GPU's filter differs somewhere.
TEST(WindowPresent, ASoftwareRendererMeansTheCpuByDefault) {
  Xserver x;
  if (!x.Start("1440x900")) GTEST_SKIP() << "Xvfb is not installed";
  Display* d = x.Connect();
  ASSERT_NE(d, nullptr);
  const std::vector<std::string> args = {"--window", "1000x700"};
  const Shown automatic = SetupScreenShown(x, d, "", args);
  const Shown cpu = SetupScreenShown(x, d, "cpu", args);
  const Shown gpu = SetupScreenShown(x, d, "gpu", args);
  EXPECT_EQ(Compare(automatic.picture, cpu.picture).pixels, 0);
  EXPECT_GT(Compare(gpu.picture, cpu.picture).pixels, 0) << "the GPU's picture cannot be told from the CPU's here";
  XCloseDisplay(d);
}

// The CPU presenter draws into a shared-memory image of its own where the X server offers
// shared memory, and into SDL's surface (plain images put through the socket) where it does
// not. Both show the same pixels: the setup screen drawn whole, then only the rows its
// selection left and reached after a key, at the default size and letterboxed.
TEST(WindowPresent, WithoutTheServersSharedMemoryThePictureIsTheSame) {
  Xserver shared, plain;
  if (!shared.Start("1440x900")) GTEST_SKIP() << "Xvfb is not installed";
  ASSERT_TRUE(plain.Start("1440x900", false, {"-extension", "MIT-SHM"}));
  Display* a = shared.Connect();
  Display* b = plain.Connect();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  int opcode = 0, event = 0, error = 0;
  ASSERT_TRUE(XQueryExtension(a, "MIT-SHM", &opcode, &event, &error));
  ASSERT_FALSE(XQueryExtension(b, "MIT-SHM", &opcode, &event, &error)) << "the second server still offers shared memory";
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--window", "1000x700"}}) {
    SCOPED_TRACE(args.empty() ? "640 x 480" : "1000 x 700");
    struct Run {
      Picture drawn, moved;
      std::string err;
    };
    auto run = [&](const Xserver& x, Display* d, const char* name) {
      Run r;
      std::vector<std::string> argv = {Program};
      argv.insert(argv.end(), args.begin(), args.end());
      Child show = Spawn(argv, {"DISPLAY=" + x.Name(), "SDL_AUDIODRIVER=dummy", "RETRACE_PRESENT=cpu", LeakOptions}, name);
      EXPECT_TRUE(Shows(d, "setup screen", SetupScreen)) << name;
      r.drawn = Steady(d);
      Key(d, XK_Down);
      const auto end = std::chrono::steady_clock::now() + 60000ms;
      while (std::chrono::steady_clock::now() < end && Grab(d, WindowGeometry(d, ShowWindow(d))).pixels == r.drawn.pixels)
        std::this_thread::sleep_for(20ms);
      r.moved = Steady(d);
      kill(show.pid, SIGTERM);
      EXPECT_EQ(WaitExit(show.pid, 20000ms), 128 + SIGTERM) << name;
      r.err = show.Stderr();
      return r;
    };
    const Run withShm = run(shared, a, "present_shm");
    const Run without = run(plain, b, "present_noshm");
    ASSERT_GT(withShm.drawn.width, 0);
    EXPECT_NE(withShm.moved.pixels, withShm.drawn.pixels) << "the selection did not move";
    EXPECT_EQ(Compare(withShm.drawn, without.drawn).pixels, 0);
    EXPECT_EQ(Compare(withShm.moved, without.moved).pixels, 0);
    EXPECT_EQ(withShm.err, "");
    EXPECT_EQ(without.err, "");
  }
  XCloseDisplay(a);
  XCloseDisplay(b);
}

}  // namespace
}  // namespace retrace::window_testing
