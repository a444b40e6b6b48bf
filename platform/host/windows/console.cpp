// The console and the standard descriptors on Windows.
#include "platform/host/console.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

namespace retrace::platform {
namespace {

bool HasHandle(DWORD which) {
  const HANDLE h = GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

}  // namespace

void PrepareConsole() {
  // A GUI program started from a console has no standard handles of its own (unless they
  // were redirected): it takes its parent's console for the ones that are missing.
  const bool in = HasHandle(STD_INPUT_HANDLE), out = HasHandle(STD_OUTPUT_HANDLE), err = HasHandle(STD_ERROR_HANDLE);
  if ((!out || !err) && GetConsoleWindow() == nullptr && AttachConsole(ATTACH_PARENT_PROCESS)) {
    FILE* ignored = nullptr;
    if (!in) freopen_s(&ignored, "CONIN$", "r", stdin);
    if (!out) freopen_s(&ignored, "CONOUT$", "w", stdout);
    if (!err) freopen_s(&ignored, "CONOUT$", "w", stderr);
  }
  // Started without a console (a double-click): what would go to one goes nowhere.
  FILE* ignored = nullptr;
  if (!HasHandle(STD_INPUT_HANDLE) && _get_osfhandle(0) < 0) freopen_s(&ignored, "NUL", "r", stdin);
  if (!HasHandle(STD_OUTPUT_HANDLE) && _get_osfhandle(1) < 0) freopen_s(&ignored, "NUL", "w", stdout);
  if (!HasHandle(STD_ERROR_HANDLE) && _get_osfhandle(2) < 0) freopen_s(&ignored, "NUL", "w", stderr);
  // The console text is UTF-8.
  if (GetConsoleWindow() != nullptr) SetConsoleOutputCP(CP_UTF8);
}

// -2: the descriptor is there but has no handle (a GUI program without a console).
bool StandardDescriptorClosed(int fd) { return _get_osfhandle(fd) < 0; }

bool OpenNullDeviceAs(int fd) {
  const int opened = _open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
  if (opened < 0) return false;
  if (opened == fd) return true;
  const bool done = _dup2(opened, fd) == 0;
  _close(opened);
  return done;
}

void IgnoreHostWriteSignals() {}

const char* NullDeviceName() { return "NUL"; }

}  // namespace retrace::platform
