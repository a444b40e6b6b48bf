// A PulseAudio server of the test's own: user mode, in a scratch folder, one null sink "cap"
// (its monitor "cap.monitor" can be recorded), reachable only through PULSE_SERVER.
// The sink never rewinds: when a stream starts, a sink that may rewind mixes the stream's first
// frames over the silence it had already rendered ahead, and the monitor, which had already
// handed that silence to its recorder, records the silence and loses those frames (2-36 ms of
// the song's start behind ALSA's PulseAudio plug-in, on a loaded machine), although the sink
// played them. Without rewinds the monitor records exactly what the sink plays.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace retrace::window_testing {

class PulseServer {
 public:
  // False with the reason when pulseaudio is missing or does not answer.
  bool Start(std::string& why) {
    if (std::system("command -v pulseaudio >/dev/null 2>&1 && command -v pactl >/dev/null 2>&1") != 0) {
      why = "pulseaudio or pactl is not installed";
      return false;
    }
    char folder[] = "/tmp/retrace-pulse-XXXXXX";
    if (!mkdtemp(folder)) {
      why = "no scratch folder";
      return false;
    }
    folder_ = folder;
    std::filesystem::create_directories(folder_ + "/home");
    std::filesystem::create_directories(folder_ + "/run");
    socket_ = folder_ + "/native";
    std::fflush(nullptr);  // the child reopens stdout and stderr: nothing buffered goes twice
    pid_ = fork();
    if (pid_ == 0) {
      setenv("HOME", (folder_ + "/home").c_str(), 1);
      setenv("XDG_RUNTIME_DIR", (folder_ + "/run").c_str(), 1);
      unsetenv("PULSE_SERVER");
      unsetenv("DISPLAY");
      const std::string log = folder_ + "/pulse.log";
      freopen(log.c_str(), "w", stderr);
      freopen("/dev/null", "w", stdout);
      const std::string native = "module-native-protocol-unix auth-anonymous=1 socket=" + socket_;
      execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
             "--use-pid-file=no", "--disable-shm=yes", "-L", native.c_str(), "-L", "module-null-sink sink_name=cap norewinds=1",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    const std::string probe = "PULSE_SERVER=unix:" + socket_ + " pactl info >/dev/null 2>&1";
    for (int i = 0; i < 200; ++i) {
      if (std::system(probe.c_str()) == 0) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        why = "pulseaudio ended at start (see " + folder_ + "/pulse.log)";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    why = "pulseaudio did not answer within 10 s";
    return false;
  }

  ~PulseServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!folder_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
    }
  }

  // What a client's environment needs to play to this server (and to it only).
  std::vector<std::string> Environment() const { return {"PULSE_SERVER=unix:" + socket_}; }
  const std::string& Socket() const { return socket_; }

 private:
  pid_t pid_ = -1;
  std::string folder_;
  std::string socket_;
};

}  // namespace retrace::window_testing
