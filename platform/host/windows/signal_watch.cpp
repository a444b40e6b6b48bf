// The signal watch on Windows: a console control handler. The system calls it on a thread of
// its own for Ctrl+C, Ctrl+Break, a closed console, a log-off or shutdown; it hands the request
// on as the signal a Linux host would see. For a closed console, a log-off or a shutdown the
// process ends when the handler returns, so the handler waits there until the watch is stopped,
// after the show's shutdown.
#include "platform/host/signal_watch.hpp"

#include <windows.h>

#include <condition_variable>
#include <csignal>
#include <mutex>

namespace retrace::platform {
namespace {

constexpr int Hangup = 1, Terminate = 15;

std::mutex watchLock;
std::condition_variable watchStopped;
SignalWatch::Handler watchHandler = nullptr;
void* watchUser = nullptr;
std::atomic<int>* watchTaken = nullptr;
bool watching = false;

BOOL WINAPI OnConsoleControl(DWORD event) {
  int signal = 0;
  switch (event) {
    case CTRL_C_EVENT: signal = SIGINT; break;
    case CTRL_BREAK_EVENT: signal = Terminate; break;
    case CTRL_CLOSE_EVENT: signal = Hangup; break;
    default: signal = Terminate; break;  // log-off, shutdown
  }
  std::unique_lock lock(watchLock);
  if (!watching) return FALSE;
  int none = 0;
  if (watchTaken->compare_exchange_strong(none, signal)) watchHandler(signal, watchUser);
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  watchStopped.wait(lock, [] { return !watching; });
  return TRUE;
}

}  // namespace

void SignalWatch::Start(Handler handler, void* user) {
  {
    std::lock_guard lock(watchLock);
    watchHandler = handler;
    watchUser = user;
    watchTaken = &taken_;
    watching = true;
  }
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

void SignalWatch::Stop() {
  std::lock_guard lock(watchLock);
  if (!watching) return;
  watching = false;
  stopping_.store(true);
  watchStopped.notify_all();
}

}  // namespace retrace::platform
