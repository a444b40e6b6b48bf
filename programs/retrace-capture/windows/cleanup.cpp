// The capture's clean-up on Windows: a table of what to remove and stop, read by the console
// control handler, which the system runs on a thread of its own. "Holding the signals" is
// holding the lock that handler takes first.
#include "programs/retrace-capture/cleanup.hpp"

#include <io.h>
#include <windows.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "platform/host/windows/text.hpp"

namespace retrace::capture {
namespace {

constexpr int Hangup = 1, Terminate = 15;

std::recursive_mutex& Lock() {
  static std::recursive_mutex lock;
  return lock;
}

constexpr int TemporarySlots = 32;
constexpr size_t PathBytes = 4096;
char temporaries[TemporarySlots][PathBytes];
bool temporaryUsed[TemporarySlots];

constexpr int ChildSlots = 4;
pid_t children[ChildSlots];

bool progressShown = false;

BOOL WINAPI OnConsoleControl(DWORD event) {
  int signal = Terminate;
  if (event == CTRL_C_EVENT) signal = SIGINT;
  if (event == CTRL_CLOSE_EVENT) signal = Hangup;
  Lock().lock();  // held until the process ends: nothing is made or forgotten meanwhile
  RemoveRecorded();
  if (progressShown) (void)!_write(2, "\n", 1);
  ExitProcess(static_cast<UINT>(128 + signal));
}

void RemoveAtExit() { RemoveRecorded(); }

}  // namespace

void InstallCleanup() {
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  std::atexit(RemoveAtExit);
}

SignalsHeld::SignalsHeld() { Lock().lock(); }

SignalsHeld::~SignalsHeld() { Lock().unlock(); }

int RecordTemporary(int, const char* path) {
  const size_t length = std::strlen(path);
  if (length >= PathBytes) return -1;
  for (int i = 0; i < TemporarySlots; ++i) {
    if (temporaryUsed[i]) continue;
    std::memcpy(temporaries[i], path, length + 1);
    temporaryUsed[i] = true;
    return i;
  }
  return -1;
}

void ForgetTemporary(int slot) {
  if (slot >= 0 && slot < TemporarySlots) temporaryUsed[slot] = false;
}

void RecordChild(pid_t pid) {
  for (pid_t& c : children)
    if (c <= 0) {
      c = pid;
      return;
    }
}

void ForgetChild(pid_t pid) {
  for (pid_t& c : children)
    if (c == pid) c = 0;
}

void ResetSignalsForChild() {}

void SetProgressShown(bool shown) { progressShown = shown; }

void RemoveRecorded() {
  std::lock_guard held(Lock());
  // The encoders first: a running one could still write into the files. A recorded encoder's
  // handle is held open by its EncoderProcess, so its id names no other process.
  for (pid_t& c : children) {
    if (c <= 0) continue;
    if (const HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(c))) {
      TerminateProcess(process, 1);
      WaitForSingleObject(process, INFINITE);
      CloseHandle(process);
    }
    c = 0;
  }
  for (int i = 0; i < TemporarySlots; ++i) {
    if (!temporaryUsed[i]) continue;
    DeleteFileW(platform::Wide(temporaries[i]).c_str());
    temporaryUsed[i] = false;
  }
}

}  // namespace retrace::capture
