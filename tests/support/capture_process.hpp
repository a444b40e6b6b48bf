// Runs the capture tool (or a copy of it) as a child process for the fault tests: its
// standard descriptors as the case wants them, its end as the test sees it, a scratch folder,
// and a look at what a running child waits in.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scratch.hpp"

namespace retrace::testing {

namespace fs = std::filesystem;

inline const std::string CaptureTool = RETRACE_BINARY_DIR "/retrace-capture";

inline std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool WriteAll(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

inline size_t LineCount(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Names that look like an unfinished file of the capture.
inline std::vector<std::string> Leftovers(const Scratch& scratch) {
  std::vector<std::string> out;
  for (const std::string& n : scratch.Names())
    if (n.find(".part") != std::string::npos) out.push_back(n);
  return out;
}

// How each standard descriptor of the child is set: a file to write (or read, for 0), a
// descriptor of the test's, or closed.
struct Stream {
  enum Kind { Inherit, File, Descriptor, Closed } kind = Inherit;
  std::string path;
  int fd = -1;
  static Stream ToFile(const fs::path& p) { return Stream{File, p.string(), -1}; }
  static Stream ToDescriptor(int d) { return Stream{Descriptor, {}, d}; }
  static Stream None() { return Stream{Closed, {}, -1}; }
};

struct Launch {
  std::vector<std::string> argv;  // argv[0] is the program run
  Stream in = Stream::None();
  Stream out, err;
  std::vector<std::string> environment;  // added entries, NAME=value
};

inline pid_t Start(const Launch& launch) {
  std::vector<std::string> args = launch.argv;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // The child: each stream in place, then the program.
  const Stream* streams[3] = {&launch.in, &launch.out, &launch.err};
  int opened[3] = {-1, -1, -1};
  for (int i = 0; i < 3; ++i) {
    const Stream& s = *streams[i];
    if (s.kind == Stream::File) {
      opened[i] = open(s.path.c_str(), i == 0 ? O_RDONLY : (O_WRONLY | O_CREAT | O_TRUNC), 0644);
      if (opened[i] < 0) _exit(126);
    } else if (s.kind == Stream::Descriptor) {
      opened[i] = fcntl(s.fd, F_DUPFD, 10);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (streams[i]->kind == Stream::Closed) close(i);
    if (opened[i] >= 0) dup2(opened[i], i);
  }
  for (const std::string& e : launch.environment) putenv(const_cast<char*>(e.c_str()));
  signal(SIGPIPE, SIG_DFL);
  execv(argv[0], argv.data());
  _exit(127);
}

struct Ending {
  int code = -1;    // the exit code, or -1
  int signal = 0;   // the signal that ended it, or 0
};

inline Ending Finish(pid_t pid) {
  Ending e;
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) return e;
  if (WIFEXITED(status)) e.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  return e;
}

struct Result {
  Ending end;
  std::string out, err;
};

// Runs the capture tool with `arguments`, standard output and error kept in `dir`.
inline Result RunCapture(const std::vector<std::string>& arguments, const fs::path& dir,
                         const std::string& program = CaptureTool) {
  Launch l;
  l.argv = {program};
  l.argv.insert(l.argv.end(), arguments.begin(), arguments.end());
  l.out = Stream::ToFile(dir / "tool.out");
  l.err = Stream::ToFile(dir / "tool.err");
  Result r;
  r.end = Finish(Start(l));
  r.out = ReadAll(dir / "tool.out");
  r.err = ReadAll(dir / "tool.err");
  fs::remove(dir / "tool.out");
  fs::remove(dir / "tool.err");
  return r;
}

// The system call a child is in, as /proc tells it: "257 ..." for openat, "1 0x1 ..." for a
// write to descriptor 1, "running" while it runs.
inline std::string SystemCall(pid_t pid) {
  std::string text = ReadAll("/proc/" + std::to_string(pid) + "/syscall");
  return text;
}

// Waits (up to 60 s: a loaded machine starts a sanitized program slowly) until the child sits in
// a system call whose text starts with `prefix`, the same on five looks 10 ms apart. False when
// it ended or never got there.
inline bool WaitUntilBlockedIn(pid_t pid, const std::string& prefix) {
  int same = 0;
  for (int i = 0; i < 6000 && same < 5; ++i) {
    siginfo_t ended{};
    if (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == pid)
      return false;
    same = SystemCall(pid).rfind(prefix, 0) == 0 ? same + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return same >= 5;
}

// Processes whose command line names `text` (a scratch folder, say).
inline std::vector<pid_t> ProcessesNaming(const std::string& text) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const std::string line = ReadAll(entry.path() / "cmdline");
    if (line.find(text) != std::string::npos) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

}  // namespace retrace::testing
