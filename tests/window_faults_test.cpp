// The window program when its display goes away: the X server killed on the setup screen, in
// a scene and on the credits, with sound (a PulseAudio server of the test's own, SDL's disk
// driver) and with "No Sound"; and the window destroyed by another client. Every time: exit
// code 1, one line naming what was lost, no crash (under AddressSanitizer and ThreadSanitizer
// too, whose reports would be further lines), the threads stopped before anything they use is
// freed.
#include "tests/support/pulse_server.hpp"
#include "tests/support/window_harness.hpp"

#include <memory>
#include <sstream>

namespace retrace::window_testing {
namespace {

enum class Sound { Pulse, Disk, Silent };
enum class Phase { Setup, Scene, Credits };
enum class Loss { ServerKilled, WindowDestroyed };

struct Case {
  const char* name;
  Sound sound;
  Phase phase;
  Loss loss;
};

const Case Cases[] = {
    {"setup screen, PulseAudio", Sound::Pulse, Phase::Setup, Loss::ServerKilled},
    {"scene, PulseAudio", Sound::Pulse, Phase::Scene, Loss::ServerKilled},
    {"credits, PulseAudio", Sound::Pulse, Phase::Credits, Loss::ServerKilled},
    {"setup screen, SDL disk driver", Sound::Disk, Phase::Setup, Loss::ServerKilled},
    {"scene, SDL disk driver", Sound::Disk, Phase::Scene, Loss::ServerKilled},
    {"credits, SDL disk driver", Sound::Disk, Phase::Credits, Loss::ServerKilled},
    {"setup screen, No Sound", Sound::Silent, Phase::Setup, Loss::ServerKilled},
    {"scene, No Sound", Sound::Silent, Phase::Scene, Loss::ServerKilled},
    {"credits, No Sound", Sound::Silent, Phase::Credits, Loss::ServerKilled},
    {"scene, PulseAudio, window destroyed", Sound::Pulse, Phase::Scene, Loss::WindowDestroyed},
    {"setup screen, No Sound, window destroyed", Sound::Silent, Phase::Setup, Loss::WindowDestroyed},
};

class WindowFaults : public ::testing::TestWithParam<Case> {};

TEST_P(WindowFaults, ALostDisplayIsOneLineAndExitCodeOne) {
  const Case& c = GetParam();
  PulseServer pulse;
  std::vector<std::string> env = {LeakOptions};
  if (c.sound == Sound::Pulse) {
    std::string why;
    ASSERT_TRUE(pulse.Start(why)) << "the test's sound server did not start: " << why;
    const std::vector<std::string> server = pulse.Environment();
    env.insert(env.end(), server.begin(), server.end());
    env.push_back("SDL_AUDIODRIVER=");
  } else if (c.sound == Sound::Disk) {
    env.push_back("SDL_AUDIODRIVER=disk");
    env.push_back("SDL_DISKAUDIOFILE=" + retrace::testing::ScratchPath("faults_disk_audio.raw"));
  } else {
    env.push_back("SDL_AUDIODRIVER=dummy");
  }
  Xserver x;
  ASSERT_TRUE(x.Start()) << "Xvfb did not start";
  env.push_back("DISPLAY=" + x.Name());
  Display* d = x.Connect();
  ASSERT_NE(d, nullptr);
  Child show = Spawn({Program}, env, "faults");
  ASSERT_TRUE(Shows(d, "setup screen", SetupScreen));
  if (c.sound == Sound::Silent) Key(d, XK_Left);  // from the system default back to "No Sound"
  if (c.phase != Phase::Setup) {
    Key(d, XK_Return);
    ASSERT_TRUE(Shows(d, "scene", Graphics));
    ASSERT_TRUE(NewPictures(d, 5)) << "the scene is not running";
  }
  if (c.phase == Phase::Credits) {
    ASSERT_TRUE(EndScenes(d, show));
    ASSERT_TRUE(WaitForOutput(show, CreditsLine));
    ASSERT_TRUE(Shows(d, "credits", Credits));
  }
  const std::string name = x.Name();
  if (c.loss == Loss::ServerKilled) {
    XCloseDisplay(d);
    x.Kill(SIGKILL);
  } else {
    XDestroyWindow(d, ShowWindow(d));
    XSync(d, False);
  }
  EXPECT_EQ(WaitExit(show.pid, 30000ms), 1);
  const std::string expected = c.loss == Loss::ServerKilled
                                   ? "retrace: lost the connection to the display " + name + "\n"
                                   : std::string("retrace: the window was destroyed by another program\n");
  std::string said = show.Stderr();
  if (c.sound == Sound::Disk) {
    // SDL's disk driver announces itself; that is SDL's line, not ours.
    std::string kept;
    std::istringstream lines(said);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("CRITICAL: ", 0) != 0) kept += line + "\n";
    said = kept;
  }
  EXPECT_EQ(said, expected);
  // The show went through its shutdown: the credits were printed.
  EXPECT_NE(show.Stdout().find(CreditsLine), std::string::npos);
  if (c.loss == Loss::WindowDestroyed) XCloseDisplay(d);
}

INSTANTIATE_TEST_SUITE_P(Phases, WindowFaults, ::testing::ValuesIn(Cases), [](const auto& info) {
  std::string name = info.param.name;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

// The sound server going away in a scene is not the end of the run: one line says so, the song
// goes on silently at its pace, and the show ends as it would.
TEST(WindowFaultsSound, TheSoundServerGoingAwayLeavesTheShowRunning) {
  auto pulse = std::make_unique<PulseServer>();
  std::string why;
  ASSERT_TRUE(pulse->Start(why)) << "the test's sound server did not start: " << why;
  Xserver x;
  ASSERT_TRUE(x.Start()) << "Xvfb did not start";
  Display* d = x.Connect();
  ASSERT_NE(d, nullptr);
  std::vector<std::string> env = pulse->Environment();
  env.insert(env.end(), {"DISPLAY=" + x.Name(), "SDL_AUDIODRIVER=", LeakOptions});
  Child show = Spawn({Program}, env, "faults_sound");
  ASSERT_TRUE(Shows(d, "setup screen", SetupScreen));
  Key(d, XK_Return);
  ASSERT_TRUE(Shows(d, "scene", Graphics));
  pulse.reset();  // the server ends
  // The program notices, and goes on running and drawing.
  const std::string lost = "retrace: the sound device was lost; going on without sound\n";
  EXPECT_TRUE(WaitForOutput(show, lost, 60000ms, true)) << show.Stderr();
  EXPECT_TRUE(Running(show.pid));
  EXPECT_TRUE(NewPictures(d, 5)) << "the picture stopped";
  ASSERT_TRUE(EndScenes(d, show));
  ASSERT_TRUE(WaitForOutput(show, CreditsLine));
  EXPECT_EQ(KeyUntilExit(d, show.pid, XK_space), 0);
  EXPECT_EQ(show.Stderr(), lost);
  XCloseDisplay(d);
}

}  // namespace
}  // namespace retrace::window_testing
