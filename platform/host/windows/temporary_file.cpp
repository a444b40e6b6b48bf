// An unnamed scratch file on Windows: in the temporary folder, removed when closed.
#include "platform/host/temporary_file.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <string>

namespace retrace::platform {

// Reserves a unique name in the temporary folder and opens it so that closing deletes it.
// Ownership passes from handle to descriptor to stream, so a failure releases only the latest
// owner.
std::FILE* OpenTemporaryFile() {
  wchar_t folder[MAX_PATH + 1];
  wchar_t path[MAX_PATH + 1];
  if (GetTempPathW(MAX_PATH + 1, folder) == 0 || GetTempFileNameW(folder, L"rtr", 0, path) == 0) {
    errno = ENOENT;
    return nullptr;
  }
  // GetTempFileNameW has already created the file to reserve its name, so CREATE_NEW would fail
  // here.
  const HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DeleteFileW(path);
    errno = EACCES;
    return nullptr;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return nullptr;
  }
  std::FILE* file = _fdopen(fd, "w+b");
  // Closing the descriptor also closes the handle beneath it, which deletes the file.
  if (!file) _close(fd);
  return file;
}

}  // namespace retrace::platform
