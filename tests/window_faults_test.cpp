// The window program when its display goes away: the X server killed on the setup screen, in
// a scene and on the credits, with sound (a PulseAudio server of the test's own, SDL's disk
// driver) and with "No Sound"; and the window destroyed by another client. Every time: exit
// code 1, one line naming what was lost, no crash (under AddressSanitizer and ThreadSanitizer
// too, whose reports would be further lines), the threads stopped before anything they use is
// freed. Standard output a pipe whose reader has gone (retrace | true): the window holds the
// credits and the run ends with one line and code 1, not by SIGPIPE. --help that cannot be
// written is one line and code 1. With "No Sound", a stall (the process stopped) does not make
// the song leap over the time it stood.
#include "platform/backend.hpp"
#include "platform/sdl/audio_output.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/window_harness.hpp"

#include <atomic>
#include <memory>
#include <mutex>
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

// The X server killed again and again: while the show draws (on each presenter), and on the
// setup screen with a SIGTERM just after, whose watch thread wakes the main loop as it finds
// the connection gone. Every run ends with the one line and code 1. Woken through a second X
// connection of SDL's that has none of our handlers, such a run ended silently with exit(1),
// or hung, about one time in eight; 40 runs miss that with a chance of about 1 in 200.
// Each run has the probe preloaded that ends it with its own line and code 97 when the
// program's lost-connection handler returns into Xlib on the main thread: the OpenGL driver's
// swap went on from there with what the dead connection left it and crashed in XPutImage
// about once in 800 kills.
struct RepeatedCase {
  const char* name;
  bool scene;             // killed in a scene, else on the setup screen followed by SIGTERM
  const char* presenter;  // RETRACE_PRESENT
  int runs;
};

class WindowFaultsRepeated : public ::testing::TestWithParam<RepeatedCase> {};

TEST_P(WindowFaultsRepeated, EveryRunIsOneLineAndExitCodeOne) {
  const RepeatedCase& c = GetParam();
  int wrong = 0;
  std::string first;
  for (int run = 0; run < c.runs; ++run) {
    Xserver x;
    ASSERT_TRUE(x.Start()) << "Xvfb did not start (run " << run << ")";
    Display* d = x.Connect();
    ASSERT_NE(d, nullptr);
    Child show = Spawn({Program},
                       {LeakOptions, "DISPLAY=" + x.Name(), "SDL_AUDIODRIVER=dummy",
                        std::string("RETRACE_PRESENT=") + c.presenter, "LD_PRELOAD=" XLIB_RETURN_PROBE,
                        "ASAN_OPTIONS=verify_asan_link_order=0"},
                       "faults_repeated");
    ASSERT_TRUE(Shows(d, "setup screen", SetupScreen)) << "run " << run;
    if (c.scene) {
      Key(d, XK_Return);
      ASSERT_TRUE(Shows(d, "scene", Graphics)) << "run " << run;
      ASSERT_TRUE(NewPictures(d, 3)) << "the scene is not running (run " << run << ")";
    }
    const std::string name = x.Name();
    XCloseDisplay(d);
    x.Kill(SIGKILL);
    if (!c.scene) kill(show.pid, SIGTERM);
    const Ending ending = WaitExit(show.pid, 30000ms);
    const std::string said = show.Stderr();
    if (!(ending == 1) || said != "retrace: lost the connection to the display " + name + "\n") {
      ++wrong;
      if (first.empty()) {
        std::ostringstream what;
        what << "run " << run << ": " << ending << ", said \"" << said << "\"";
        first = what.str();
      }
    }
  }
  EXPECT_EQ(wrong, 0) << "of " << c.runs << " runs; the first: " << first;
}

const RepeatedCase RepeatedCases[] = {
    {"setup_screen_then_SIGTERM", false, "cpu", 40},
    {"scene_cpu", true, "cpu", 20},
    {"scene_gpu", true, "gpu", 20},
};

INSTANTIATE_TEST_SUITE_P(Kills, WindowFaultsRepeated, ::testing::ValuesIn(RepeatedCases),
                         [](const auto& info) { return std::string(info.param.name); });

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

// The window program with standard output on `out` (a descriptor of the test's) and standard
// error in a file.
Child SpawnWithOutput(int out, const std::vector<std::string>& env, const std::string& name) {
  Child child;
  child.err = retrace::testing::ScratchPath(name + "_err.txt");
  const int err = open(child.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  child.pid = fork();
  if (child.pid == 0) {
    putenv(strdup(ThreadOptions.c_str()));
    for (const auto& e : env) putenv(strdup(e.c_str()));
    dup2(out, 1);
    dup2(err, 2);
    signal(SIGPIPE, SIG_DFL);  // as a shell starts it
    execl(Program.c_str(), Program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(err);
  return child;
}

// retrace | true: the reader is gone before the credits are written.
TEST(WindowFaultsOutput, AReaderThatQuitsLeavesTheCreditsOnTheScreenAndExitOne) {
  Xserver x;
  ASSERT_TRUE(x.Start()) << "Xvfb did not start";
  Display* d = x.Connect();
  ASSERT_NE(d, nullptr);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  Child show = SpawnWithOutput(ends[1], {"DISPLAY=" + x.Name(), "SDL_AUDIODRIVER=dummy", LeakOptions}, "faults_pipe");
  close(ends[1]);
  ASSERT_TRUE(Shows(d, "setup screen", SetupScreen));
  Key(d, XK_Left);  // "No Sound"
  Key(d, XK_Return);
  ASSERT_TRUE(Shows(d, "scene", Graphics));
  // Four Escs; the credits go to the pipe and are refused, so the last is held until the
  // window shows them.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(SceneKey(d, XK_Escape)) << "Esc " << i + 1;
  ASSERT_TRUE(SceneKey(d, XK_Escape, [d] { return Credits(Screenshot(d)); })) << "Esc 4";
  // The credits written (and refused by the pipe), the window still shows them.
  EXPECT_TRUE(Credits(WaitFor(d, Credits, 40000ms))) << "the window does not hold the credits";
  EXPECT_TRUE(Running(show.pid)) << "the program ended at the credits";
  EXPECT_EQ(KeyUntilExit(d, show.pid, XK_space), 1);
  EXPECT_EQ(show.Stderr(), "retrace: cannot write the console text to standard output: Broken pipe\n");
  XCloseDisplay(d);
}

// Options that end before any window: help to a full device, a flag given a value.
TEST(WindowFaultsOutput, HelpThatCannotBeWrittenAndAFlagWithAValueAreOneLine) {
  const std::string full = retrace::testing::ScratchPath("window_faults_full_device");
  unlink(full.c_str());
  if (mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) GTEST_SKIP() << "cannot make a device node here";
  struct Case {
    const char* option;
    int code;
    const char* says;
  };
  const Case cases[] = {
      {"--help", 1, "retrace: cannot write the help text to standard output: No space left on device\n"},
      {"--fullscreen=yes", 2, "retrace: --fullscreen takes no value (see retrace --help)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    const int out = open(full.c_str(), O_WRONLY);
    ASSERT_GE(out, 0);
    const std::string err = retrace::testing::ScratchPath("window_faults_options_err.txt");
    const pid_t pid = fork();
    if (pid == 0) {
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(e, 2);
      unsetenv("DISPLAY");
      execl(Program.c_str(), Program.c_str(), c.option, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out);
    EXPECT_EQ(WaitExit(pid, 20000ms), c.code);
    EXPECT_EQ(ReadAll(err), c.says);
  }
  unlink(full.c_str());
}

// "No Sound" paces the song by the clock. A stall of its thread (as when the process is
// stopped with SIGSTOP, or the machine suspended) is sat out as a sound device sits it out:
// the song goes on from where it was. It once pulled the whole stalled time at once, and the
// picture, paced by the song, leapt ahead by as much.
std::mutex pullLock;
std::vector<std::pair<std::chrono::steady_clock::time_point, size_t>> pulls;
std::atomic<bool> stallDone{false};
std::chrono::steady_clock::time_point stallEnd;

void PullWithAStall(int16_t*, size_t frames) {
  if (!stallDone.load()) {
    std::this_thread::sleep_for(1500ms);
    std::lock_guard lock(pullLock);
    stallEnd = std::chrono::steady_clock::now();
    stallDone.store(true);
  }
  std::lock_guard lock(pullLock);
  pulls.emplace_back(std::chrono::steady_clock::now(), frames);
}

TEST(WindowFaultsNoSound, AfterAStallTheSongGoesOnFromWhereItWas) {
  constexpr int Rate = 44100;
  auto output = platform::MakeSilentOutput();
  std::string error;
  ASSERT_TRUE(output->Open(platform::AudioDeviceNoSound, Rate, &PullWithAStall, error)) << error;
  // Half a second of song after the stall, however slow this machine is.
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < limit) {
    {
      std::lock_guard lock(pullLock);
      size_t after = 0;
      if (stallDone.load())
        for (const auto& p : pulls)
          if (p.first >= stallEnd) after += p.second;
      if (after >= Rate / 2) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  output->Close();
  std::lock_guard lock(pullLock);
  ASSERT_TRUE(stallDone.load());
  // In the first 100 ms after the stall: at most the 200 ms a stall may catch up and that
  // 100 ms, never the 1.5 s the thread stood still.
  size_t soon = 0, after = 0;
  for (const auto& p : pulls) {
    if (p.first < stallEnd) continue;
    after += p.second;
    if (p.first < stallEnd + 100ms) soon += p.second;
  }
  ASSERT_GE(after, static_cast<size_t>(Rate / 2)) << "the song did not go on after the stall";
  EXPECT_LT(soon, static_cast<size_t>(Rate / 2)) << soon << " frames pulled at once after the stall";
}

}  // namespace
}  // namespace retrace::window_testing
