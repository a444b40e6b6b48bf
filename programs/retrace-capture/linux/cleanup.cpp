// The capture's clean-up: a table of what to remove and stop, read by a signal handler.
#include "programs/retrace-capture/cleanup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace retrace::capture {
namespace {

constexpr int HandledSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Changed only with the signals held, read only by the handler or with them held, so a
// plain table serves.
constexpr int TemporarySlots = 32;
constexpr size_t PathBytes = 4096;
char temporaries[TemporarySlots][PathBytes];  // names in the folders below
int temporaryFolders[TemporarySlots];          // open descriptors of those folders
volatile sig_atomic_t temporaryUsed[TemporarySlots];

constexpr int ChildSlots = 4;
volatile pid_t children[ChildSlots];

volatile sig_atomic_t progressShown = 0;

sigset_t HandledSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : HandledSignals) sigaddset(&set, s);
  return set;
}

void OnSignal(int signal, siginfo_t* info, void*) {
  // A write of ours to a pipe whose reader has gone: the kernel sends SIGPIPE as from this
  // process. The write then fails with EPIPE and is reported as the write error it is.
  if (signal == SIGPIPE && info && info->si_code == SI_USER && info->si_pid == getpid()) return;
  RemoveRecorded();
  if (progressShown) (void)!write(STDERR_FILENO, "\n", 1);
  _exit(128 + signal);
}

void RemoveAtExit() { RemoveRecorded(); }

}  // namespace

void InstallCleanup() {
  struct sigaction action{};
  action.sa_sigaction = OnSignal;
  action.sa_flags = SA_SIGINFO;
  action.sa_mask = HandledSet();  // one clean-up at a time
  for (int s : HandledSignals) sigaction(s, &action, nullptr);
  // A write past the file-size limit (ulimit -f) then fails with EFBIG, and is reported as
  // the failed write it is, instead of ending the process where it stands.
  signal(SIGXFSZ, SIG_IGN);
  std::atexit(RemoveAtExit);
}

SignalsHeld::SignalsHeld() {
  static_assert(sizeof(sigset_t) <= sizeof before_ && alignof(sigset_t) <= 8);
  const sigset_t set = HandledSet();
  sigprocmask(SIG_BLOCK, &set, reinterpret_cast<sigset_t*>(before_));
}

SignalsHeld::~SignalsHeld() { sigprocmask(SIG_SETMASK, reinterpret_cast<const sigset_t*>(before_), nullptr); }

int RecordTemporary(int folder, const char* name) {
  const size_t length = std::strlen(name);
  if (length >= PathBytes) return -1;
  for (int i = 0; i < TemporarySlots; ++i) {
    if (temporaryUsed[i]) continue;
    std::memcpy(temporaries[i], name, length + 1);
    temporaryFolders[i] = folder;
    temporaryUsed[i] = 1;
    return i;
  }
  return -1;
}

void ForgetTemporary(int slot) {
  if (slot >= 0 && slot < TemporarySlots) temporaryUsed[slot] = 0;
}

void RecordChild(pid_t pid) {
  for (volatile pid_t& c : children)
    if (c <= 0) {
      c = pid;
      return;
    }
}

void ForgetChild(pid_t pid) {
  for (volatile pid_t& c : children)
    if (c == pid) c = 0;
}

void ResetSignalsForChild() {
  for (int s : HandledSignals) signal(s, SIG_DFL);
  signal(SIGXFSZ, SIG_DFL);
  const sigset_t set = HandledSet();
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void SetProgressShown(bool shown) { progressShown = shown ? 1 : 0; }

void RemoveRecorded() {
  // The encoders first: a running one could still write into the files.
  for (volatile pid_t& c : children) {
    const pid_t pid = c;
    if (pid <= 0) continue;
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    c = 0;
  }
  for (int i = 0; i < TemporarySlots; ++i) {
    if (!temporaryUsed[i]) continue;
    unlinkat(temporaryFolders[i], temporaries[i], 0);
    temporaryUsed[i] = 0;
  }
}

}  // namespace retrace::capture
