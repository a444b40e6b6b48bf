/*
 * Runs an encoder program as a child that reads pictures from a pipe on its descriptor 3. Start
 * forks and learns through a second pipe whether exec worked; WritePicture then feeds the picture
 * pipe, and Finish closes it, waits for the child and turns its exit status and messages into a
 * result. Kill ends the child without asking for a result. The child's number is also kept in the
 * clean-up's table, so changes to it are made with the signals held.
 */
#include "programs/retrace-capture/encoder_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "programs/retrace-capture/cleanup.hpp"
#include "programs/retrace-capture/output_file.hpp"

namespace retrace::capture {
namespace {

// Setting -1 makes a second call harmless: the number may belong to another descriptor by then.
void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

// Returns the first regular, executable match in PATH order, or an empty string. An empty entry
// means the current folder, also at the end: for "/bin:" the second round starts at 5, the
// string's size, which is why the loop runs while at <= size.
std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  const std::string dirs = path;
  size_t at = 0;
  while (at <= dirs.size()) {
    const size_t colon = dirs.find(':', at);
    std::string dir = dirs.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    struct stat st{};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  return {};
}

EncoderProcess::~EncoderProcess() { Kill(); }

void EncoderProcess::Start(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> args{program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  // These pointers lead into the strings of args, which must stay unchanged until exec. They are
  // built before the fork because the child may not allocate.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int picture[2], status[2];
  if (pipe2(picture, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
  if (pipe2(status, O_CLOEXEC) != 0) {
    close(picture[0]);
    close(picture[1]);
    throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
  }
  // Whole pictures in flight mean fewer wake-ups; the default size is fine where this is refused.
  fcntl(picture[1], F_SETPIPE_SZ, 1 << 20);
  messages_ = UnnamedScratchFile();
  const int quiet = open("/dev/null", O_RDONLY | O_CLOEXEC);

  // Held from before the fork until the child is recorded: no signal finds it unknown, and
  // the child gets none before it has the default actions back.
  SignalsHeld held;
  pid_ = fork();
  if (pid_ == 0) {
    // The child: only async-signal-safe calls until exec. Everything is first moved above
    // the target numbers so that no dup2 overwrites a descriptor still to be placed.
    const int report = fcntl(status[1], F_DUPFD, 10);
    const int in = fcntl(quiet, F_DUPFD, 10);
    const int out = messages_ ? fcntl(fileno(messages_), F_DUPFD, 10) : -1;
    const int pic = fcntl(picture[0], F_DUPFD, 10);
    int error = errno;
    int reportTo = report >= 0 ? report : status[1];
    if (report >= 0 && in >= 0 && pic >= 0) {
      dup2(in, 0);
      if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
      }
      // A descriptor made by dup2 has no close-on-exec flag, so 0 to 3 stay open in the program.
      dup2(pic, 3);
      dup2(report, 4);
      reportTo = 4;
      fcntl(4, F_SETFD, FD_CLOEXEC);  // closes at exec: an empty status pipe means exec worked
      // The duplicates from 10 up would survive exec too. A leftover copy of the status pipe's
      // writing end would keep the parent's read below waiting for as long as the program runs.
      if (close_range(5, ~0U, 0) != 0)
        for (int fd = 5; fd < 4096; ++fd) close(fd);
      ResetSignalsForChild();
      execv(argv[0], argv.data());
      error = errno;
    }
    (void)!write(reportTo, &error, sizeof error);
    _exit(127);
  }
  const int forkError = errno;
  if (pid_ > 0) RecordChild(pid_);
  if (quiet >= 0) close(quiet);
  // With the reading end left open here, a write after the child's death would not fail with
  // EPIPE.
  close(picture[0]);
  close(status[1]);
  picture_ = picture[1];
  if (pid_ < 0) {
    close(status[0]);
    CloseFd(picture_);
    if (messages_) std::fclose(messages_);
    messages_ = nullptr;
    throw std::runtime_error(std::string("cannot start ") + program + ": " + std::strerror(forkError));
  }
  // The status pipe stays empty when exec succeeded.
  int error = 0;
  ssize_t got;
  // Blocks until exec closes the child's end, giving 0 bytes, or until the child sends its errno.
  do {
    got = read(status[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  close(status[0]);
  if (got == static_cast<ssize_t>(sizeof error)) {
    Kill();
    throw std::runtime_error(std::string("cannot run ") + program + ": " + std::strerror(error));
  }
}

bool EncoderProcess::WriteAll(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = write(picture_, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Finish is called to reap the child and collect its reason, which stays empty if it exited with
// 0.
void EncoderProcess::WritePicture(const void* data, size_t size) {
  if (WriteAll(data, size)) return;
  std::string error;
  Finish(error);
  throw std::runtime_error("ffmpeg stopped taking pictures" + (error.empty() ? std::string() : ": " + error));
}

// The child writes through the same file offset that rewind moves, so this is called after it has
// ended.
std::string EncoderProcess::LastWords() {
  if (!messages_) return {};
  std::fflush(messages_);
  std::rewind(messages_);
  std::string all;
  char buffer[512];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, messages_)) > 0;) all.append(buffer, n);
  return FailureLine(all);
}

// Closing the pipe first gives the encoder its end of input; otherwise both sides could wait
// forever. Without a child it returns true and leaves `error` alone.
bool EncoderProcess::Finish(std::string& error) {
  CloseFd(picture_);
  if (pid_ <= 0) return true;
  // Waited for without reaping, so that the clean-up can still stop it meanwhile; then
  // forgotten and reaped at once.
  siginfo_t ended{};
  while (waitid(P_PID, static_cast<id_t>(pid_), &ended, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  int status = 0;
  {
    // Once reaped, the number may go to another process, which a clean-up in between would kill.
    SignalsHeld held;
    ForgetChild(pid_);
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!ok) {
    error = LastWords();
    if (error.empty())
      error = WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                  : "exit code " + std::to_string(WEXITSTATUS(status));
  }
  if (messages_) std::fclose(messages_);
  messages_ = nullptr;
  return ok;
}

// Neither reaps nor forgets the child: Finish or Kill still has to follow.
void EncoderProcess::Terminate() {
  if (pid_ > 0) kill(pid_, SIGKILL);
}

void EncoderProcess::Kill() {
  CloseFd(picture_);
  if (pid_ > 0) {
    SignalsHeld held;
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    ForgetChild(pid_);
    pid_ = -1;
  }
  if (messages_) std::fclose(messages_);
  messages_ = nullptr;
}

}  // namespace retrace::capture
