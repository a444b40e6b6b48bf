// The program's own executable and name on Windows: the module's file, opened in binary mode
// (text mode would turn the point cloud's bytes 0D 0A into 0A and stop at 1A).
#include "platform/host/own_file.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <string>

#include "platform/host/windows/text.hpp"

namespace retrace::platform {
namespace {

std::wstring ModulePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace

int OpenOwnExecutable() {
  const std::wstring path = ModulePath();
  if (path.empty()) return -1;
  return _wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

int OpenForReading(const std::string& path) {
  return _wopen(Wide(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

std::string OwnExecutablePath() { return Utf8(ModulePath()); }

const char* ProgramName() {
  static const std::string name = [] {
    std::string path = OwnExecutablePath();
    const size_t slash = path.find_last_of("\\/");
    if (slash != std::string::npos) path.erase(0, slash + 1);
    if (path.size() > 4 && _stricmp(path.c_str() + path.size() - 4, ".exe") == 0) path.resize(path.size() - 4);
    return path.empty() ? std::string("retrace") : path;
  }();
  return name.c_str();
}

}  // namespace retrace::platform
