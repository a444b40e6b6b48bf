// Outputs on Windows, written to what their names are, with temporary files the clean-up
// knows of. Names are UTF-8 and reach the system as UTF-16. A symbolic link is followed to its
// final target; a device or a pipe (NUL, CON, \\.\pipe\NAME, an inherited pipe) is written
// directly; a regular file is written under NAME.XXXXXX.part beside its target and moved over
// it (MoveFileExW replaces an existing file, which rename does not) when complete.
#include "programs/retrace-capture/output_file.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/host/windows/text.hpp"
#include "programs/retrace-capture/cleanup.hpp"

namespace retrace::capture {
namespace {

using platform::Utf8;
using platform::SystemMessage;
using platform::Wide;

constexpr size_t BufferBytes = 1 << 16;
constexpr size_t KeptNameBytes = 200;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

std::string Parent(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  if (slash == 0) return path.substr(0, 1);
  if (slash == 2 && path[1] == ':') return path.substr(0, 3);  // the root of a drive
  return path.substr(0, slash);
}

std::string LastPart(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What a name is, by its attributes: missing (with the system's error), a folder, a link, or
// something else (a file or a device: told apart by opening it).
enum class Kind { Missing, Folder, Link, Other };
Kind KindOf(const std::string& path, DWORD& error) {
  const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    error = GetLastError();
    return Kind::Missing;
  }
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return Kind::Link;
  return attributes & FILE_ATTRIBUTE_DIRECTORY ? Kind::Folder : Kind::Other;
}

// The final target of a link, as the system resolves it.
bool FollowLink(const std::string& name, std::string& target, DWORD& error) {
  const HANDLE h = CreateFileW(Wide(name).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    // A link to a file not there yet: the target is made where the link points.
    return false;
  }
  std::wstring path(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
  if (n >= path.size()) {
    path.resize(n + 1);
    n = GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
  }
  error = GetLastError();
  CloseHandle(h);
  if (n == 0) return false;
  path.resize(n);
  target = Utf8(path);
  return true;
}

// Opens an existing name for writing; when it is a device or a pipe, its descriptor (direct),
// else -1 with `regular` set.
int OpenDirect(const std::string& name, bool& regular, DWORD& error) {
  regular = false;
  const HANDLE h = CreateFileW(Wide(name).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    return -1;
  }
  if (GetFileType(h) == FILE_TYPE_DISK) {
    regular = true;
    CloseHandle(h);
    return -1;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    error = ERROR_TOO_MANY_OPEN_FILES;
    CloseHandle(h);
  }
  return fd;
}

// Makes FOLDER\STEM.XXXXXX.part exclusively and records it; the descriptor, or -1 with `error`.
int MakeTemporary(const std::string& folder, const std::string& stem, std::string& path, int& slot, DWORD& error) {
  static std::atomic<unsigned> counter{0};
  static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  const std::string kept = stem.substr(0, KeptNameBytes);
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned long long seed = GetTickCount64() * 2654435761ull + GetCurrentProcessId() * 40503ull + counter++ * 97ull;
    std::string unique(6, 'a');
    for (char& c : unique) {
      c = digits[seed % 36];
      seed /= 36;
      seed ^= seed << 13;
    }
    std::string candidate = folder;
    if (!candidate.empty() && !IsSeparator(candidate.back())) candidate += '\\';
    candidate += kept + "." + unique + ".part";
    SignalsHeld held;
    // Shared for writing and removal: the encoder writes some of these by name while they are
    // open here, and the clean-up removes them.
    const HANDLE h = CreateFileW(Wide(candidate).c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      error = GetLastError();
      if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
      return -1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
    slot = fd >= 0 ? RecordTemporary(-1, candidate.c_str()) : -1;
    if (slot < 0) {
      if (fd >= 0) _close(fd); else CloseHandle(h);
      DeleteFileW(Wide(candidate).c_str());
      error = ERROR_FILENAME_EXCED_RANGE;
      return -1;
    }
    path = candidate;
    return fd;
  }
  error = ERROR_FILE_EXISTS;
  return -1;
}

void RemoveTemporary(std::string& path, int& slot) noexcept {
  if (slot < 0) return;
  SignalsHeld held;
  DeleteFileW(Wide(path).c_str());
  ForgetTemporary(slot);
  slot = -1;
  path.clear();
}

// Whether a file can be made in `folder`, by making one (the folder's attributes do not tell).
bool FolderWritable(const std::string& folder) {
  std::string path;
  int slot = -1;
  DWORD error = 0;
  const int fd = MakeTemporary(folder, "retrace-probe", path, slot, error);
  if (fd < 0) return false;
  _close(fd);
  RemoveTemporary(path, slot);
  return true;
}

}  // namespace

std::string FolderRefusal(const std::string& folder) {
  DWORD error = 0;
  if (KindOf(folder, error) == Kind::Missing) return "no such folder: " + folder;
  const DWORD attributes = GetFileAttributesW(Wide(folder).c_str());
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return "no such folder: " + folder;
  if (!FolderWritable(folder)) return "folder not writable: " + folder;
  return {};
}

std::string OutputRefusal(const std::string& name) {
  if (name.empty()) return "the name is empty";
  if (IsSeparator(name.back())) return "it names a folder";
  std::string target = name;
  DWORD error = 0;
  Kind kind = KindOf(name, error);
  if (kind == Kind::Link && FollowLink(name, target, error)) kind = KindOf(target, error);
  if (kind == Kind::Folder) return "it is a folder";
  if (kind == Kind::Missing && error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return SystemMessage(error);
  if (kind != Kind::Missing) {
    bool regular = false;
    const int fd = OpenDirect(target, regular, error);
    if (fd >= 0) {
      _close(fd);
      return {};
    }
    if (!regular) return SystemMessage(error);
  }
  const std::string folder = Parent(target);
  if (const std::string refusal = FolderRefusal(folder); !refusal.empty()) {
    if (refusal.rfind("no such", 0) == 0) return "no such folder: " + folder;
    return refusal;
  }
  return {};
}

std::string OutputIdentity(const std::string& name) {
  // An existing name: the file it reaches, as the system names it finally (links followed).
  const HANDLE h = CreateFileW(Wide(name).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    const DWORD type = GetFileType(h);
    std::wstring path(MAX_PATH, L'\0');
    DWORD n = type == FILE_TYPE_DISK ? GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()), 0) : 0;
    if (n >= path.size()) {
      path.resize(n + 1);
      n = GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()), 0);
    }
    CloseHandle(h);
    if (type == FILE_TYPE_CHAR) return {};  // NUL, the console: shared by any number of outputs
    if (n > 0 && n < path.size()) {
      path.resize(n);
      CharUpperBuffW(path.data(), static_cast<DWORD>(path.size()));  // names are not case-sensitive
      return Utf8(path);
    }
  }
  // A new file: its full name.
  std::wstring full(MAX_PATH, L'\0');
  DWORD n = GetFullPathNameW(Wide(name).c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (n >= full.size()) {
    full.resize(n + 1);
    n = GetFullPathNameW(Wide(name).c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  }
  full.resize(n < full.size() ? n : 0);
  CharUpperBuffW(full.data(), static_cast<DWORD>(full.size()));
  return full.empty() ? name : Utf8(full);
}

void OutputFile::Open(const std::string& name) {
  Abandon();
  name_ = name;
  target_ = name;
  direct_ = false;
  if (name.empty() || IsSeparator(name.back())) Fail("it names a folder");
  DWORD error = 0;
  Kind kind = KindOf(name, error);
  if (kind == Kind::Link && FollowLink(name, target_, error)) kind = KindOf(target_, error);
  if (kind == Kind::Folder) Fail("it is a folder");
  folder_ = Parent(target_);
  if (kind != Kind::Missing) {
    bool regular = false;
    const int fd = OpenDirect(target_, regular, error);
    if (fd >= 0) {
      fd_ = fd;
      direct_ = true;
      folder_ = ScratchFolder();
      return;
    }
    if (!regular) Fail(SystemMessage(error));
  }
  const int fd = MakeTemporary(folder_, LastPart(target_), temporary_, slot_, error);
  if (fd < 0) Fail(SystemMessage(error));
  fd_ = fd;
}

void OutputFile::Fail(int error) { Fail(std::strerror(error)); }

void OutputFile::Fail(const std::string& reason) {
  Abandon();
  throw std::runtime_error("cannot write " + name_ + ": " + reason);
}

void OutputFile::Write(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  buffer_.insert(buffer_.end(), bytes, bytes + size);
  if (buffer_.size() >= BufferBytes) Flush();
}

void OutputFile::Flush() {
  size_t done = 0;
  while (done < buffer_.size()) {
    const size_t chunk = std::min<size_t>(buffer_.size() - done, 1u << 30);
    const int n = _write(fd_, buffer_.data() + done, static_cast<unsigned>(chunk));
    if (n <= 0) Fail(n < 0 ? errno : ENOSPC);
    done += static_cast<size_t>(n);
  }
  buffer_.clear();
}

void OutputFile::WriteAt(uint64_t offset, const void* data, size_t size) {
  Flush();
  const long long end = _lseeki64(fd_, 0, SEEK_END);
  if (end < 0 || _lseeki64(fd_, static_cast<long long>(offset), SEEK_SET) < 0) Fail(errno);
  const auto* bytes = static_cast<const uint8_t*>(data);
  buffer_.assign(bytes, bytes + size);
  Flush();
  if (_lseeki64(fd_, end, SEEK_SET) < 0) Fail(errno);
}

void OutputFile::Append(const std::string& path) {
  Flush();
  const int in = _wopen(Wide(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (in < 0) Fail(errno);
  buffer_.resize(BufferBytes);
  for (;;) {
    const int n = _read(in, buffer_.data(), static_cast<unsigned>(buffer_.size()));
    if (n < 0) {
      const int error = errno;
      _close(in);
      Fail(error);
    }
    if (n == 0) break;
    buffer_.resize(static_cast<size_t>(n));
    try {
      Flush();
    } catch (...) {
      _close(in);
      throw;
    }
    buffer_.resize(BufferBytes);
  }
  _close(in);
  buffer_.clear();
}

void OutputFile::Commit() {
  if (fd_ < 0) return;
  Flush();
  const int fd = fd_;
  fd_ = -1;
  if (_close(fd) != 0) Fail(errno);
  if (direct_) return;
  DWORD error = 0;
  {
    SignalsHeld held;
    if (!MoveFileExW(Wide(temporary_).c_str(), Wide(target_).c_str(), MOVEFILE_REPLACE_EXISTING)) {
      error = GetLastError();
      DeleteFileW(Wide(temporary_).c_str());
    }
    ForgetTemporary(slot_);
    slot_ = -1;
  }
  temporary_.clear();
  if (error) Fail(SystemMessage(error));
}

void OutputFile::Abandon() noexcept {
  buffer_.clear();
  if (fd_ >= 0) _close(fd_);
  fd_ = -1;
  RemoveTemporary(temporary_, slot_);
}

void WriteOutputFile(const std::string& name, const void* data, size_t size) {
  OutputFile file;
  file.Open(name);
  file.Write(data, size);
  file.Commit();
}

int ScratchFile::Create(const std::string& folder, const std::string& stem) {
  Remove();
  DWORD error = 0;
  const int fd = MakeTemporary(folder, stem, path_, slot_, error);
  if (fd < 0) throw std::runtime_error("cannot write " + folder + "\\" + stem + ".XXXXXX.part: " + SystemMessage(error));
  return fd;
}

void ScratchFile::Remove() noexcept { RemoveTemporary(path_, slot_); }

std::string NameInFolder(const std::string& path) { return LastPart(path); }

// Windows has no unnamed files to name later: every file is written the usual way.
PreparedFolder::PreparedFolder(const std::string&) {}

PreparedFolder::~PreparedFolder() = default;

int PreparedFolder::Prepare(const void*, size_t) const noexcept { return -1; }

bool PreparedFolder::Name(int, const std::string&) const noexcept { return false; }

void PreparedFolder::Drop(int) noexcept {}

FILE* UnnamedScratchFile() {
  const std::wstring folder = Wide(ScratchFolder());
  wchar_t path[MAX_PATH + 1];
  if (GetTempFileNameW(folder.c_str(), L"rtr", 0, path) == 0) {
    errno = ENOENT;
    return nullptr;
  }
  // Removed by the system when closed, also when the process ends any other way.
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
  FILE* file = _fdopen(fd, "w+b");
  if (!file) _close(fd);
  return file;
}

std::string ScratchFolder() {
  wchar_t folder[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, folder);
  if (n == 0 || n > MAX_PATH) return ".";
  std::string path = Utf8(std::wstring(folder, n));
  while (path.size() > 3 && IsSeparator(path.back())) path.pop_back();
  return path;
}

}  // namespace retrace::capture
