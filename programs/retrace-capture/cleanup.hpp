// One clean-up for every way out of the capture. The temporary files it makes and the encoder
// processes it starts are recorded here while they exist. SIGINT, SIGTERM, SIGHUP and SIGPIPE
// (on Windows Ctrl+C, Ctrl+Break, a closed console, a log-off or shutdown, taken as SIGINT,
// SIGTERM, SIGHUP, SIGTERM), and an exit that finds any still recorded, stop the encoders,
// remove the files, and (for a signal) end the program with 128 + the signal number.
// One file per host: linux/cleanup.cpp, windows/cleanup.cpp.
#pragma once

#include <sys/types.h>

namespace retrace::capture {

// At the start of main, before anything is recorded.
void InstallCleanup();

// Holds off the four signals (on Windows, the console's requests) while something is made and recorded, or given up and
// forgotten, so that no signal falls between the two.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  alignas(8) unsigned char before_[128];  // the host's saved signal mask
};

// Records a temporary file, NAME in the open folder FOLDER, which stays open until it is
// forgotten (call with SignalsHeld); the slot to forget it by, or -1 when the table is full
// or the name too long. (Windows has no open folders: FOLDER is -1 and NAME the full path.)
int RecordTemporary(int folder, const char* name);
void ForgetTemporary(int slot);
// An encoder to stop (call with SignalsHeld); forget it before it is reaped.
void RecordChild(pid_t pid);
void ForgetChild(pid_t pid);

// The signals as a child is to see them: their default actions, none held (after fork).
void ResetSignalsForChild();

// A progress line is on the terminal: a signal ends it with a line break.
void SetProgressShown(bool shown);

// Stops every recorded encoder and removes every recorded file. Async-signal-safe.
void RemoveRecorded();

}  // namespace retrace::capture
